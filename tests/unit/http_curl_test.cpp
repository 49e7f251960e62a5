#include "platform/posix/http_curl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pki.hpp"
#include "support/redirect_cases.hpp"
#include "workspace.hpp"

namespace velquor::posix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using workspace::Endpoint;
using workspace::Fault;

class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string t = (fs::temp_directory_path() / "velquor-http-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    pki_ = testpki::writeDemoPki(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ws = std::make_unique<workspace::Workspace>(workspace::Scenario{});
    ws->start(workspace::Tls{pki_.serverCert, pki_.serverKey});
    http = *CurlTransport::create("velquor-signer/test", TrustSettings{pki_.caCert, ""});
  }
  HttpRequest request(std::string method, std::string path, std::string body = "") {
    HttpRequest r{std::move(method), ws->address() + "/api/v1/invoicing/signer" + path, {}, std::move(body), {}};
    r.headers = {{"Authorization", "Bearer test-token"}, {"Accept", "application/json"}};
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }

  static inline std::string dir_;
  static inline testpki::DemoFiles pki_;
  std::unique_ptr<workspace::Workspace> ws;
  std::unique_ptr<CurlTransport> http;
  Context ctx;
};

TEST_F(CurlTransportTest, SendsALengthAnnouncedBodyWithoutExpectOrChunks) {
  const std::string body = R"({"certificate":")" + std::string(4000, 'A') + "\"}";
  auto r = http->send(ctx, request("PUT", "/certificate", body));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  auto list = http->send(ctx, request("GET", "/requests"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]");
  const auto rec = ws->record();
  EXPECT_EQ(rec.registeredCertificate.size(), 3000u);
  EXPECT_TRUE(rec.expectHeaders.empty());
  EXPECT_TRUE(rec.transferEncodings.empty());
  EXPECT_EQ(rec.contentTypes, std::vector<std::string>{"application/json"});
  EXPECT_EQ(rec.userAgents, (std::vector<std::string>{"velquor-signer/test", "velquor-signer/test"}));
}

TEST_F(CurlTransportTest, TheWorkspaceReadsAnySpellingOfAJsonBody) {
  // "+/8=" is base64 of three bytes; the slash may be escaped in JSON.
  for (const char* body : {R"({"certificate":"+/8="})", R"({ "certificate" : "+\/8=" })",
                           R"({"other":1,"certificate":"\u002b/8="})"}) {
    auto r = http->send(ctx, request("PUT", "/certificate", body));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 204) << body;
    EXPECT_EQ(ws->record().registeredCertificate, "\xfb\xff") << body;
  }
}

TEST_F(CurlTransportTest, AnUntrustedServerGetsNoRequest) {
  auto untrusting = *CurlTransport::create("velquor-signer/test", TrustSettings{});
  auto r = untrusting->send(ctx, request("GET", "/requests"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code(), 0);
  EXPECT_EQ(ws->record().lists, 0);
}

TEST_F(CurlTransportTest, ReadsAtMostOneMebibyteAndKeepsWhatCameBeforeABreak) {
  Fault big{200, "[]"};
  big.padTo = 3 * kMaxBody;
  ws->addFault(Endpoint::List, big);
  auto r = http->send(ctx, request("GET", "/requests"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kMaxBody);

  Fault broken{500, std::string(1000, 'e')};
  broken.breakOff = true;
  ws->addFault(Endpoint::List, broken);
  auto b = http->send(ctx, request("GET", "/requests"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, 500);
  EXPECT_EQ(b->body, std::string(500, 'e'));
}

// The Windows transport is held to the same in its own tests.
TEST_F(CurlTransportTest, OnceTheStatusIsInAStalledBodyEndsTheAnswerNotTheRequest) {
  auto quick = *CurlTransport::create("velquor-signer/test", TrustSettings{pki_.caCert, ""}, 300ms);
  Fault stalled{200, std::string(1000, 'x')};
  stalled.stall = true;
  ws->addFault(Endpoint::Post, stalled);
  auto r = quick->send(ctx, request("POST", "/requests/a", "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(500, 'x'));
}

TEST_F(CurlTransportTest, CancellationAbortsARequestInFlight) {
  Fault slow{200, "[]"};
  slow.delay = 20s;
  ws->addFault(Endpoint::List, slow);
  std::thread canceller([this] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = http->send(ctx, request("GET", "/requests"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cancelled"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the server's 20 s
}

// A redirect is followed only within the request's origin (scheme, host,
// port), keeping its method and body; anywhere else the request fails with
// the new address, and the other origin gets nothing: not the key, and no
// chance to refuse it.
TEST_F(CurlTransportTest, RedirectsAreFollowedOnlyWithinTheRequestsOrigin) {
  workspace::Scenario refusing;  // another port, where the key would be refused
  refusing.token = "another-key";
  workspace::Workspace other(refusing);
  other.start(workspace::Tls{pki_.serverCert, pki_.serverKey});
  workspace::Workspace plain(workspace::Scenario{});
  plain.start();
  const std::string path = "/api/v1/invoicing/signer/certificate";
  const std::string body = R"({"certificate":"AAAA"})";
  for (const auto& c : testing::redirectCases(ws->address(), other.address(), path)) {
    SCOPED_TRACE(c.name);
    workspace::Workspace& from = c.fromHttp ? plain : *ws;
    const int registersBefore = ws->record().registers + plain.record().registers + other.record().registers;
    Fault redirect{c.status};
    redirect.location = c.to;
    from.addFault(Endpoint::Register, redirect);
    auto req = request("PUT", "/certificate", body);
    req.url = from.address() + path;
    auto r = http->send(ctx, req);
    const int registers = ws->record().registers + plain.record().registers + other.record().registers;
    if (c.followed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 204);
      EXPECT_EQ(registers - registersBefore, 2);  // the redirected PUT arrived, with its body
      EXPECT_EQ(ws->record().registeredCertificate.size(), 3u);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string moved = (c.to.starts_with("/") ? from.address() + c.to : c.to);
    EXPECT_NE(r.error().message().find("the workspace moved to " + moved + ": give that address with -server"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(registers - registersBefore, 1);  // only the redirect itself
  }
  EXPECT_EQ(other.record().registers, 0);
  EXPECT_EQ(other.record().unauthorised, 0);
  http.reset();  // its kept connections close before the servers they reach stop
}

TEST_F(CurlTransportTest, ALineBreakInAHeaderValueIsRefusedWithoutShowingIt) {
  auto req = request("GET", "/requests");
  req.headers[0].second = "Bearer k3y\r\nX-Injected: 1";
  auto r = http->send(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("invalid header field value for Authorization"), std::string::npos);
  EXPECT_EQ(r.error().message().find("k3y"), std::string::npos);
  EXPECT_EQ(ws->record().lists, 0);
}

TEST(CurlTransportPlain, LoopbackHttpFollowsRedirectsOnlyWithinItsOrigin) {
  workspace::Workspace plain(workspace::Scenario{});
  plain.start();
  workspace::Workspace other(workspace::Scenario{});
  other.start();
  auto http = *CurlTransport::create("velquor-signer/test", TrustSettings{});
  Context ctx;
  const std::string path = "/api/v1/invoicing/signer/requests";
  auto get = [&](const std::string& base) {
    return http->send(ctx, HttpRequest{"GET", base + path, {{"Authorization", "Bearer test-token"}}, "", {}});
  };
  // libcurl resolves *.localhost to loopback itself.
  auto named = get("http://signer.localhost:" + std::to_string(plain.port()));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->status, 200);
  // Another spelling of the same origin is the same origin.
  auto padded = get("http://127.0.0.1:0" + std::to_string(plain.port()));
  ASSERT_TRUE(padded) << padded.error().message();
  EXPECT_EQ(padded->status, 200);

  Fault same{307};
  same.location = path;
  plain.addFault(Endpoint::List, same);
  auto followed = get(plain.address());
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "[]");

  Fault away{307};
  away.location = other.address() + path;
  plain.addFault(Endpoint::List, away);
  auto refused = get(plain.address());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the workspace moved to " + other.address() + path),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(other.record().lists, 0);
}

}  // namespace
}  // namespace velquor::posix
