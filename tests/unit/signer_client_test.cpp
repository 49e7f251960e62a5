#include "service/signer_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>

#include "core/base64.hpp"
#include "core/calendar.hpp"
#include "keys/store.hpp"
#include "support/fakes.hpp"

namespace velquor::signer {
namespace {

using namespace std::chrono_literals;
using testing::answer;

// The server's address from options() plus the path the client adds itself. Tests append only the
// last segments, so a change to the client's path shows up in each of them.
constexpr const char* kBase = "https://ws.example/api/v1/invoicing/signer";

// The default 32 bytes are the one length Once accepts; they encode to 44 characters, the last of
// them padding. Other values of n make digests that must be refused.
std::string digestOf(std::uint8_t fill, std::size_t n = 32) { return base64::encode(der::Bytes(n, fill)); }

// Nothing is escaped here, so an id with a quote or a backslash must be passed in already escaped
// for JSON.
std::string item(const std::string& id, const std::string& digest) {
  return R"({"id":")" + id + R"(","digest":")" + digest + R"("})";
}

// The DER is only a tiny well-formed value, an INTEGER 1 in a SEQUENCE, because the client sends
// these bytes without needing a real certificate. The subject is what the log shows as CN=Seal.
Certificate someCertificate() {
  Certificate c;
  c.der = {0x30, 0x03, 0x02, 0x01, 0x01};
  c.subject = {{{"2.5.4.3", {}, std::string("Seal")}}};
  return c;
}

// Members are built in the order they are declared, and log is built from lines and clock, so
// those two must stay above it. The options point into the fixture and are valid only as long as
// it lives.
class SignerClientTest : public ::testing::Test {
 protected:
  Options options(const std::string& server = "https://ws.example") {
    Options o;
    o.Server = server;
    o.Token = "s3cret";
    o.Log = &log;
    o.Http = &http;
    o.Random = &random;
    return o;
  }
  testing::CapturedLines lines;
  testing::FixedClock clock;
  Logger log{lines, clock};
  testing::StrictHttp http;
  testing::FakeRandom random;
  testing::FakeSigner signer;
  Context ctx;
};

// Slashes at the end of the server's address must not double the one that begins the path, however
// many there are, while a path of the server's own, such as /tenant, is kept in front.
TEST_F(SignerClientTest, RegisterSendsTheCertificateWithTheHeaders) {
  for (const char* server : {"https://ws.example", "https://ws.example/", "https://ws.example///"}) {
    http.expect("PUT", std::string(kBase) + "/certificate", answer(204), [](const HttpRequest& r) {
      // The five DER bytes 30 03 02 01 01 in base64: the first three give MAMC, the last two AQE
      // and one padding sign.
      EXPECT_EQ(r.body, R"({"certificate":"MAMCAQE="})");
      const std::vector<std::pair<std::string, std::string>> want{{"Accept", "application/json"},
                                                                  {"Content-Type", "application/json"}};
      EXPECT_EQ(r.headers, want);
      // The token travels in a field of its own and not among the headers, so the exact comparison
      // of headers above also shows that it isn't sent twice.
      ASSERT_TRUE(r.authorization);
      EXPECT_EQ(r.authorization->view(), "Bearer s3cret");
    });
    EXPECT_TRUE(Register(ctx, someCertificate(), options(server)));
  }
  http.expect("PUT", "https://ws.example/tenant/api/v1/invoicing/signer/certificate", answer(200));
  EXPECT_TRUE(Register(ctx, someCertificate(), options("https://ws.example/tenant/")));
}

// Any 2xx counts as success whatever its body, 401 and 403 both become the one refusal error, and
// the rest give the method, path, status and body. A redirect is reported like any other failure.
TEST_F(SignerClientTest, StatusRules) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success; "refused": ErrRefused
  };
  // Ten bytes more than the client keeps of a body, so the expected message differs from one that
  // holds the whole body.
  const std::string big(kMaxBody + 10, 'x');
  // The error shows the body without white space at its ends: "  bad request\n" becomes "bad
  // request". With an empty body the space after the status stays, hence "404 ". The path in the
  // message leaves out the server and the /api prefix.
  const Case cases[] = {
      {200, "", ""},
      {299, "ignored", ""},
      {401, "nope", "refused"},
      {403, "", "refused"},
      {400, "  bad request\n", "PUT /v1/invoicing/signer/certificate: 400 bad request"},
      {404, "", "PUT /v1/invoicing/signer/certificate: 404 "},
      {500, big, "PUT /v1/invoicing/signer/certificate: 500 " + big.substr(0, kMaxBody)},
      {302, "moved", "PUT /v1/invoicing/signer/certificate: 302 moved"},
  };
  for (const auto& c : cases) {
    http.expect("PUT", std::string(kBase) + "/certificate", answer(c.status, c.body));
    const auto r = Register(ctx, someCertificate(), options());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.status;
    } else if (c.want == "refused") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kRefused));
      EXPECT_EQ(r.error().message(), "Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing");
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().message(), c.want);
      // Callers tell a refusal, which a retry at the usual pace won't cure, from other failures by
      // this kind, so an ordinary status must not carry it.
      EXPECT_FALSE(r.error().is(kRefused));
    }
  }
}

// With no status to report, the method and path aren't put in front either: message and system
// code reach the caller as the transport gave them.
TEST_F(SignerClientTest, NoAnswerGivesTheTransportErrorUnchanged) {
  http.expect("PUT", std::string(kBase) + "/certificate", fail(Error::system("connection refused", 111)));
  const auto r = Register(ctx, someCertificate(), options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection refused");
  EXPECT_EQ(r.error().code(), 111);
}

TEST(DecodeRequests, ReadsTheListByItsRules) {
  struct Case {
    std::string body;
    std::vector<SigningRequest> want;
  };
  const Case ok[] = {
      {"null", {}},
      {"[]", {}},
      {R"([{"ID":"a","Digest":"d"},{"id":"b","digest":"e","extra":1}])", {{"a", "d"}, {"b", "e"}}},
      {R"([{"id":null,"digest":"d"},null])", {{"", "d"}, {"", ""}}},
      {R"([{"iD":"x","id":"y"}])", {{"y", ""}}},
      {R"([{"id":"a","ID":null}])", {{"a", ""}}},
  };
  for (const auto& c : ok) {
    const auto got = decodeRequests(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.want.size()) << c.body;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].ID, c.want[i].ID);
      EXPECT_EQ((*got)[i].Digest, c.want[i].Digest);
    }
  }
  for (const char* bad : {" ", "{}", R"([{"id":1,"digest":"d"}])", R"(["x"])", R"([{"digest":true}])", "[", "[1]"})
    EXPECT_FALSE(decodeRequests(bad)) << bad;
  // Which error is said: the first of the wrong types, unless the reader
  // fails anywhere.
  const std::pair<const char*, const char*> said[] = {
      {"{}", "json: cannot unmarshal object into a list of requests"},
      {R"([{"id":{"x":[1]},"digest":"d"},["y"]])", "json: cannot unmarshal object into field id of type string"},
      {R"([[{"id":"a"}],{"digest":true}])", "json: cannot unmarshal array into a request"},
      {R"([{"digest":true}, 1x])", "[json.exception.parse_error.101] parse error at line 1, column 20: syntax error"},
  };
  for (const auto& [body, message] : said) {
    const auto got = decodeRequests(body);
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(got.error().message().starts_with(message)) << body << ": " << got.error().message();
  }

  // A reader error quotes only the start of what it choked on.
  const auto huge = decodeRequests("[{\"id\":\"\xC3\xA9" + std::string(1 << 20, 'a'));
  ASSERT_FALSE(huge);
  EXPECT_LT(huge.error().message().size(), 400u);
  EXPECT_TRUE(huge.error().message().ends_with("; last read: '\"\xC3\xA9" + std::string(61, 'a') + "...'"))
      << huge.error().message();
}

// One pass is a GET for the list, then a signature and a POST for each document in list order. An
// id is text from the server, so its space and slash are escaped (%20 and %2F); a bare slash would
// split it into two segments and address something else.
TEST_F(SignerClientTest, OnceSignsEachDigestAndPostsToItsOwnSegment) {
  const std::string list = "[" + item("inv 1/2", digestOf(1)) + "," + item("b", digestOf(2)) + "]";
  http.expect("GET", std::string(kBase) + "/requests", answer(200, list), [](const HttpRequest& r) {
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.size(), 1u);  // no Content-Type without a body
    EXPECT_TRUE(r.authorization);
  });
  http.expect("POST", std::string(kBase) + "/requests/inv%201%2F2", answer(200),
              [](const HttpRequest& r) { EXPECT_EQ(r.body, R"({"signature":"3q0B"})"); });
  http.expect("POST", std::string(kBase) + "/requests/b", answer(201));
  const auto pass = Once(ctx, signer, options());
  EXPECT_TRUE(pass.status);
  EXPECT_EQ(pass.count, 2);
  ASSERT_EQ(signer.digests.size(), 2u);
  // The signer gets the 32 decoded bytes, not the base64 text of the list.
  EXPECT_EQ(signer.digests[0], der::Bytes(32, 1));
}

// A bad digest ends the pass where it stands: "a" is already signed and posted, so the count is 1,
// and no POST is scripted for "doc-7" or "c". The message names the document because the list may
// hold many.
TEST_F(SignerClientTest, OnceStopsAtABadDigestNamingItsRequest) {
  // One byte short, one byte long, the padding missing (43 of 44 characters), the URL alphabet,
  // and empty. Bytes of 0xFB encode to "+/v7...", so putting "-_" for the first two characters
  // spells the same digest in the other alphabet, which is refused all the same.
  const std::string bad[] = {digestOf(1, 31), digestOf(1, 33), digestOf(1).substr(0, 43),
                             "-_" + digestOf(0xFB).substr(2), ""};
  for (const auto& d : bad) {
    const std::string list = "[" + item("a", digestOf(1)) + "," + item("doc-7", d) + "," + item("c", digestOf(3)) + "]";
    http.expect("GET", std::string(kBase) + "/requests", answer(200, list));
    http.expect("POST", std::string(kBase) + "/requests/a", answer(200));
    const auto pass = Once(ctx, signer, options());
    EXPECT_EQ(pass.count, 1) << d;
    ASSERT_FALSE(pass.status) << d;
    EXPECT_EQ(pass.status.error().message(), "document doc-7: bad digest");
  }
  // Line breaks inside a digest are skipped.
  const std::string d = digestOf(9);
  // The doubled backslashes put the JSON escapes \r\n into the body, since a raw line break isn't
  // allowed in a JSON string. The decoder turns them into real ones after the 20th character, and
  // the base64 reader then passes over them.
  http.expect("GET", std::string(kBase) + "/requests",
              answer(200, R"([{"id":"x","digest":")" + d.substr(0, 20) + "\\r\\n" + d.substr(20) + "\"}]"));
  http.expect("POST", std::string(kBase) + "/requests/x", answer(200));
  EXPECT_EQ(Once(ctx, signer, options()).count, 1);
  EXPECT_EQ(signer.digests.back(), der::Bytes(32, 9));
}

// The text in front must not hide the kind of the failure: Run decides by it whether to go on, so
// is() has to find the cause through the wrapping. Nothing was signed, so no POST is scripted.
TEST_F(SignerClientTest, OnceWrapsASigningFailureKeepingItsCause) {
  signer.failWith = "the PIN was wrong";
  http.expect("GET", std::string(kBase) + "/requests", answer(200, "[" + item("a", digestOf(1)) + "]"));
  const auto pass = Once(ctx, signer, options());
  EXPECT_EQ(pass.count, 0);
  ASSERT_FALSE(pass.status);
  EXPECT_EQ(pass.status.error().message(), "the token didn't sign: the PIN was wrong");
  EXPECT_TRUE(pass.status.error().is(testing::kFakeSignerFailure));
}

// An empty body means no documents, even with status 200, and never reaches the JSON reader. White
// space does reach it and is an error, so a garbled answer isn't taken for an empty list.
TEST_F(SignerClientTest, OnceTreatsEmptyAnswersAsNothingPendingAndFailsOnWhiteSpace) {
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{200, ""}, {204, ""}, {200, "null"}, {200, "[]"}}) {
    http.expect("GET", std::string(kBase) + "/requests", answer(status, body));
    const auto pass = Once(ctx, signer, options());
    EXPECT_TRUE(pass.status);
    EXPECT_EQ(pass.count, 0);
  }
  http.expect("GET", std::string(kBase) + "/requests", answer(200, " \n"));
  EXPECT_FALSE(Once(ctx, signer, options()).status);
  // The body is cut at kMaxBody, so the brackets after the spaces are never seen: what is left is
  // white space alone and fails like the case above.
  http.expect("GET", std::string(kBase) + "/requests", answer(200, std::string(kMaxBody + 5, ' ') + "[]"));
  EXPECT_FALSE(Once(ctx, signer, options()).status);
}

// Drives the whole loop. A context that has been cancelled would end a later run too, so tests
// that call Run twice on ctx let the first run end by an error.
class RunTest : public SignerClientTest {
 protected:
  // Runs until the timer has been asked for its given number of waits.
  Status run(int turns, std::chrono::nanoseconds every = 0ns) {
    // A new timer for each run, so waits holds that run's waits alone. A turns value above what a
    // test needs, such as 100, is only a stop in case the expected error doesn't end the run.
    timer.emplace(ctx, turns);
    auto o = options();
    o.Wait = &*timer;
    // Zero leaves the interval to the client's default, which shows up as waits of 5 seconds.
    // Other values are used as they are, negative ones included.
    o.Every = every;
    return signer::Run(ctx, signer, someCertificate(), o);
  }
  // As run by a service manager, until the timer has been asked for its
  // given number of waits (a 10-minute wait is 60 of kAliveEvery).
  Status runAsService(ServiceManager& manager, int turns) {
    timer.emplace(ctx, turns);
    auto o = options();
    o.Wait = &*timer;
    // Short enough that an ordinary wait can't be mistaken for a slice of a 10-minute one in the
    // recorded waits.
    o.Every = 100ms;
    o.Manager = &manager;
    return signer::Run(ctx, signer, someCertificate(), o);
  }
  std::optional<testing::CountingTimer> timer;
};

// Four turns: the registration fails; it succeeds and the same turn signs one document; the list
// fails; the list is empty. Once registered, no further PUT is scripted, and the error in turn
// three doesn't bring one. An empty pass logs nothing, so there are four lines and not five.
TEST_F(RunTest, LogsEachOutcomeAndRegistersOnlyOnce) {
  const std::string one = "[" + item("a", digestOf(1)) + "]";
  http.expect("PUT", std::string(kBase) + "/certificate", answer(500, "down"));
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  http.expect("POST", std::string(kBase) + "/requests/a", answer(200));
  http.expect("GET", std::string(kBase) + "/requests", answer(500));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, "[]"));
  EXPECT_TRUE(run(4));
  const std::vector<std::string> want{
      "level=ERROR msg=\"couldn't reach Velquor\" err=\"PUT /v1/invoicing/signer/certificate: 500 down\"",
      "level=INFO msg=connected certificate=\"CN=Seal\"",
      "level=INFO msg=signed documents=1",
      "level=ERROR msg=signing err=\"GET /v1/invoicing/signer/requests: 500 \"",
  };
  EXPECT_EQ(lines.withoutTime(), want);
  // Failed, signing and empty turns all wait the same interval.
  EXPECT_EQ(timer->waits, std::vector<std::chrono::nanoseconds>(4, 5s));
}

// The refusal comes at the third POST, after two documents went through. The run hands the error
// to its caller instead of logging it, and the two signed documents get no line either. No wait is
// asked for, so the refusal isn't retried.
TEST_F(RunTest, ReturnsTheRefusalAtOnceWithoutALogLine) {
  const std::string three =
      "[" + item("a", digestOf(1)) + "," + item("b", digestOf(2)) + "," + item("c", digestOf(3)) + "]";
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, three));
  http.expect("POST", std::string(kBase) + "/requests/a", answer(200));
  http.expect("POST", std::string(kBase) + "/requests/b", answer(200));
  http.expect("POST", std::string(kBase) + "/requests/c", answer(403));
  const auto r = run(100, -1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kRefused));
  EXPECT_EQ(lines.withoutTime(), std::vector<std::string>{"level=INFO msg=connected certificate=\"CN=Seal\""});
  EXPECT_TRUE(timer->waits.empty());

  // The same holds when registering is what gets refused.
  http.expect("PUT", std::string(kBase) + "/certificate", answer(401));
  EXPECT_TRUE(run(100, -1s).error().is(kRefused));
}

// Each signing takes the next entry of failures. The busy token costs one wait and the document is
// tried again in the next pass; the second failure needs a person and ends the run, which is why
// just one wait is recorded. No signature was made, so no POST is scripted.
TEST_F(RunTest, AKeyThatNeedsTheUserEndsTheRunAndOtherSigningFailuresDoNot) {
  const std::string one = "[" + item("a", digestOf(1)) + "]";
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  signer.failures = {Error("the token is busy"), Error::system(kNeedsUser, "no PIN can come", 0)};
  const auto r = run(100, -1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNeedsUser));
  EXPECT_FALSE(r.error().is(kRefused));
  EXPECT_EQ(r.error().message(), "the token didn't sign: no PIN can come");
  EXPECT_EQ(timer->waits.size(), 1u);
}

// A locked PIN sends nothing and may end by itself: at a console the run
// ends on it; a service says so once and looks again every 10 minutes
// (told alive meanwhile), signing as soon as it is unblocked.
TEST_F(RunTest, ALockedPinEndsAConsoleRunAndAServiceLooksAgainEveryTenMinutes) {
  const std::string one = "[" + item("a", digestOf(1)) + "]";
  const Error locked = Error::system(kPinLocked, "the PIN of token \"Seal\" is locked", 0xA4);
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  signer.failures = {locked};
  const auto ended = run(100, 100ms);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(kPinLocked));

  testing::FakeServiceManager manager;
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  // Three passes: locked, locked, signed. A single PUT is scripted, because a locked PIN says
  // nothing about the registration, which stays in force; after a refused key it is made anew.
  for (int i = 0; i < 3; ++i) http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  http.expect("POST", std::string(kBase) + "/requests/a", answer(200));
  signer.failures = {locked, locked};
  // Drops what the console run logged, so the count of warnings covers the service alone.
  lines.lines.clear();
  constexpr int kSlices = 60;  // ten minutes in slices of kAliveEvery
  // Two long waits of 60 slices each and then one ordinary wait: 121 in all.
  EXPECT_TRUE(runAsService(manager, 2 * kSlices + 1));
  ASSERT_EQ(timer->waits.size(), 2u * kSlices + 1);
  EXPECT_EQ(std::accumulate(timer->waits.begin(), timer->waits.begin() + kSlices, 0ns), 10min);
  EXPECT_EQ(std::accumulate(timer->waits.begin() + kSlices, timer->waits.end() - 1, 0ns), 10min);
  // After the document is signed the pace goes back to the normal interval at once.
  EXPECT_EQ(timer->waits.back(), 100ms);
  const auto warned = std::count_if(lines.lines.begin(), lines.lines.end(), [](const std::string& l) {
    return l.find("level=WARN msg=\"the PIN is locked: nothing is sent") != std::string::npos;
  });
  // The second locked pass is silent, so a lock lasting for days doesn't fill the log.
  EXPECT_EQ(warned, 1);
  EXPECT_NE(std::find(manager.told.begin(), manager.told.end(),
                      "status: the token didn't sign: the PIN of token \"Seal\" is locked: unblock it, or wait for "
                      "its lockout to end; looking again every 10 minutes"),
            manager.told.end());
  // The last status replaces the one about the lock, so the manager doesn't go on showing a
  // trouble that has ended.
  EXPECT_EQ(manager.told.back(), "status: connected; the last pass signed 1 documents");
}

// A refused key ends a console run (ReturnsTheRefusalAtOnce...). A service
// keeps it, says once what to do, and looks again every 10 minutes, told
// alive meanwhile: a refusal that passes (a proxy answering 401 for a
// while) signs on, registering first.
TEST_F(RunTest, AServiceKeepsARefusedKeyAndLooksAgainEveryTenMinutes) {
  testing::FakeServiceManager manager;
  const std::string one = "[" + item("a", digestOf(1)) + "]";
  // Refused at registering, wait; registered but refused at the POST, wait; registered again and
  // signed. The third PUT is the point: a refusal during signing also undoes the registration, so
  // the loop starts over from there.
  http.expect("PUT", std::string(kBase) + "/certificate", answer(401));
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  http.expect("POST", std::string(kBase) + "/requests/a", answer(403));
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, one));
  http.expect("POST", std::string(kBase) + "/requests/a", answer(200));
  constexpr int kSlices = 60;  // ten minutes in slices of kAliveEvery
  EXPECT_TRUE(runAsService(manager, 2 * kSlices + 1));
  EXPECT_EQ(std::accumulate(timer->waits.begin(), timer->waits.begin() + kSlices, 0ns), 10min);
  EXPECT_EQ(std::accumulate(timer->waits.begin() + kSlices, timer->waits.end() - 1, 0ns), 10min);
  // The refusal is logged twice here because a successful registration lies between the two. The
  // refused pass writes no line about signing as well.
  const std::vector<std::string> want{
      "level=ERROR msg=\"Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing\"",
      "level=INFO msg=connected certificate=\"CN=Seal\"",
      "level=ERROR msg=\"Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing\"",
      "level=INFO msg=connected certificate=\"CN=Seal\"",
      "level=INFO msg=signed documents=1",
  };
  EXPECT_EQ(lines.withoutTime(), want);
  EXPECT_NE(std::find(manager.told.begin(), manager.told.end(),
                      "status: Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing" +
                          std::string(kRefusedRemedy)),
            manager.told.end());
  EXPECT_GE(std::count(manager.told.begin(), manager.told.end(), "alive"), 2 * kSlices);
  // The status is the error's text with the remedy behind it, so the two lengths must be held down
  // together.
  EXPECT_LE(ErrRefused().message().size() + std::string_view(kRefusedRemedy).size(), 200u)
      << "the status line is cut past 200 bytes";
}

// The context is cancelled while the PUT is under way. The failed request is logged like any
// other, and the loop notices the cancellation only at the wait that follows, where it ends with
// success.
TEST_F(RunTest, CancellationDuringARequestIsLoggedThenRunEndsAtTheWait) {
  http.expectDuring("PUT", std::string(kBase) + "/certificate", fail("PUT ...: the request was cancelled"),
                    [this] { ctx.cancel(); });
  auto o = options();
  // No timer is set in the options here, so if the wait ignored the cancellation this test would
  // hang for an hour.
  o.Every = 1h;  // the real wait: cancellation must end it at once
  EXPECT_TRUE(signer::Run(ctx, signer, someCertificate(), o));
  EXPECT_EQ(lines.withoutTime(),
            std::vector<std::string>{
                "level=ERROR msg=\"couldn't reach Velquor\" err=\"PUT ...: the request was cancelled\""});
}

// A list longer than the transport's limit arrives cut there. What can be
// read of it, cut anywhere, is signed: the requests that ended before the
// cut, in order, and none cut in half.
TEST(DecodeRequestList, ACutListGivesTheRequestsThatEndedBeforeTheCut) {
  const std::string a = item("a", digestOf(1)), b = item("b,]\\\"{", digestOf(2));
  const std::string whole = "[" + a + ", " + b + "]";
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    const std::string body = whole.substr(0, cut);
    SCOPED_TRACE(body);
    const auto got = decodeRequestList(body, true);
    const std::size_t endA = 1 + a.size(), endB = endA + 2 + b.size();
    const std::size_t want = cut < endA + 1 ? 0 : cut < endB + 1 ? 1 : 2;  // an element ends at its comma
    if (want == 0) {  // nothing, or a first request that never ends
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->requests.size(), want);
    EXPECT_EQ(got->cut, cut < whole.size());
    if (want > 0) {
      EXPECT_EQ(got->requests[0].ID, "a");
    }
    if (want > 1) {
      EXPECT_EQ(got->requests[1].ID, "b,]\"{");  // the JSON's escape, read
    }
  }
  const auto bad = decodeRequestList("[" + a + ", {\"id\": 3}, " + b, true);
  ASSERT_FALSE(bad) << "a bad element is an error still";
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field id of type string");
  EXPECT_FALSE(decodeRequestList("[" + a + ", 1., " + b, true)) << "and so is one the reader cannot read";
  EXPECT_FALSE(decodeRequestList("[" + a + ", " + b.substr(0, 10), false)) << "a list not at the limit is whole";
  EXPECT_TRUE(decodeRequestList("[]", true));
}

// A pass reads its list a slice at a time, in order, once it has been
// checked whole: a bad element at the very end fails it before any is read.
TEST(RequestStream, GivesTheListInSlicesOnceCheckedWhole) {
  std::string list = "[";
  for (int i = 0; i < 600; ++i) list += (i ? "," : "") + item(std::to_string(i), digestOf(1));
  auto stream = RequestStream::open(list + "]", false);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->size(), 600u);
  std::vector<std::size_t> sizes;
  int next = 0;
  for (auto slice = stream->next(256); !slice.empty(); slice = stream->next(256)) {
    sizes.push_back(slice.size());
    for (const auto& r : slice) EXPECT_EQ(r.ID, std::to_string(next++));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
  const auto bad = RequestStream::open(list + R"(,{"id":7}])", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field id of type string");
}

// A backlog over the limit drains: each pass signs what the cut list gave
// and, having signed it all, the next starts at once; a pass that failed
// waits the interval as ever.
TEST_F(RunTest, ABacklogPastTheListLimitDrainsPassAfterPass) {
  std::string cutList = "[";
  int n = 0;
  while (cutList.size() < kMaxBody) cutList += item("d" + std::to_string(n++), digestOf(1)) + ",";
  // Exactly the size the client keeps, most likely ending within an element.
  cutList.resize(kMaxBody);
  // The decoder itself says how many requests fit, so the test doesn't depend on how the ids'
  // growing lengths add up.
  const int taken = static_cast<int>(decodeRequestList(cutList, true)->requests.size());
  ASSERT_GT(taken, 1000);
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  // The text past the limit would be bad JSON if it were read. The second list below is exactly at
  // the limit and must be treated as cut too.
  http.expect("GET", std::string(kBase) + "/requests", answer(200, cutList + "more that is not read"));
  for (int i = 0; i < taken; ++i)
    http.expect("POST", std::string(kBase) + "/requests/d" + std::to_string(i), answer(200));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, cutList));
  // The first pass signs everything and goes on with no wait; the second fails at its first POST
  // and waits; the third finds an empty list and waits. That makes two waits for three passes. If
  // a failed pass went on at once, the client would hammer a service that is already struggling.
  http.expect("POST", std::string(kBase) + "/requests/d0", answer(500, "busy"));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, "[]"));
  EXPECT_TRUE(run(2));
  EXPECT_EQ(timer->waits, std::vector<std::chrono::nanoseconds>(2, 5s)) << "no wait after the drained pass";
  const auto all = lines.withoutTime();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[1], "level=WARN msg=\"the list of pending documents was longer than 1 MiB\" documents=" +
                        std::to_string(taken));
  EXPECT_EQ(all[2], "level=INFO msg=signed documents=" + std::to_string(taken));
  // The warning gives the number of documents read from the list, so it is the same in the second
  // pass, which signed none.
  EXPECT_EQ(all[3], all[1]);
  EXPECT_NE(all[4].find("level=ERROR msg=signing err=\"POST"), std::string::npos) << all[4];
}

// From 30 days before the certificate's end: said at the start, then once a
// day however often the passes come; its end said when it comes, and daily
// after, while signing goes on (a file certificate still signs). A service's
// status says it meanwhile.
TEST_F(RunTest, TheCertificatesEndIsSaidFromThirtyDaysAheadOnceADayAndAfter) {
  struct Days final : signer::Timer {
    Days(Context& c, testing::FixedClock& k, int n) : ctx(c), clock(k), turns(n) {}
    bool wait(const Context&, std::chrono::nanoseconds d) override {
      clock.time.unixMillis += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      if (--turns == 0) ctx.cancel();
      return ctx.cancelled();
    }
    Context& ctx;
    testing::FixedClock& clock;
    int turns;
  };
  const std::int64_t start = clock.time.unixMillis / 1000;
  Certificate cert = someCertificate();
  cert.notAfter = start + 30 * 86'400 + 12 * 3600;  // 30 days and 12 hours on
  constexpr int kTurns = 3 * 32;                    // every 8 hours for 32 days
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  for (int i = 0; i < kTurns; ++i) http.expect("GET", std::string(kBase) + "/requests", answer(200, "[]"));
  Days days(ctx, clock, kTurns);
  testing::FakeServiceManager manager;
  auto o = options();
  o.Wait = &days;
  o.Every = 8h;
  o.Clock = &clock;
  EXPECT_TRUE(signer::Run(ctx, signer, cert, o));
  const std::string until = formatDateTimeUtc(cert.notAfter);
  const std::string soon =
      "level=WARN msg=\"the certificate expires soon\" certificate=\"CN=Seal\" \"valid until\"=\"" + until + "\"";
  const std::string ended =
      "level=WARN msg=\"the certificate has expired\" certificate=\"CN=Seal\" \"valid until\"=\"" + until +
      "\" \"to do\"=\"renew it, then reload velquor-signer\"";
  const auto all = lines.withoutTime();
  // 12 hours short of 30 days left at the second pass: then daily up to
  // the end (30 days on), and daily after it.
  EXPECT_EQ(std::count(all.begin(), all.end(), soon), 30);
  EXPECT_EQ(std::count(all.begin(), all.end(), ended), 2);
  EXPECT_EQ(all.size(), 33u) << "and the one connected";
  EXPECT_EQ(all[1], soon);
  EXPECT_EQ(all.back(), ended);

  // Under a service manager, in its status too.
  lines.lines.clear();
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(200, "[]"));
  Context again;
  testing::CountingTimer once(again, 1);
  o.Wait = &once;
  o.Manager = &manager;
  EXPECT_TRUE(signer::Run(again, signer, cert, o));
  EXPECT_NE(std::find(manager.told.begin(), manager.told.end(),
                      "status: connected; the last pass signed 0 documents; the certificate expired on " + until),
            manager.told.end());
}

// A small workspace for runs whose key changes: what is registered, and
// which certificate's key made each signature, while that one was registered.
class KeyedWorkspace final : public HttpTransport {
 public:
  std::vector<std::string> registered;  // the names as each PUT gave them; "!" before one that failed
  std::vector<std::pair<std::string, std::string>> posts;  // document, the key that signed it
  std::vector<std::string> pending;
  int failPuts = 0;
  std::string current;
  Result<HttpResponse> send(const Context&, const HttpRequest& req) override {
    if (req.method == "PUT") {
      const auto body = nlohmann::json::parse(req.body);
      const auto cert = base64::decode(body["certificate"].get<std::string>());
      const std::string name(cert->begin() + 5, cert->end());
      if (failPuts > 0) {
        --failPuts;
        registered.push_back("!" + name);
        return answer(500, "busy");
      }
      registered.push_back(name);
      current = name;
      return answer(204);
    }
    if (req.method == "GET") {
      std::string list = "[";
      for (const auto& id : pending) list += (list.size() > 1 ? "," : "") + item(id, digestOf(1));
      return answer(200, list + "]");
    }
    const std::string id = req.url.substr(req.url.rfind('/') + 1);
    const auto sig = base64::decode(nlohmann::json::parse(req.body)["signature"].get<std::string>());
    const std::string by(sig->begin(), sig->end());
    EXPECT_EQ(by, current) << "signed with a key whose certificate is not the registered one";
    posts.emplace_back(id, by);
    std::erase(pending, id);
    return answer(200);
  }
};

// A certificate that carries its name in its DER, and a key that signs with
// that name (or fails while its token is out).
Certificate named(const std::string& name, std::int64_t notAfter) {
  Certificate c;
  c.der = {0x30, 0x03, 0x02, 0x01, 0x01};
  for (const char ch : name) c.der.push_back(static_cast<std::uint8_t>(ch));
  c.subject = {{{"2.5.4.3", {}, name}}};
  c.notAfter = notAfter;
  return c;
}
struct NamedKey final : Signer {
  NamedKey(std::string n, const bool& out) : name(std::move(n)), tokenOut(out) {}
  PublicKey Public() const override { return {}; }
  Result<der::Bytes> Sign(RandomSource&, der::View, Hash) override {
    if (tokenOut) return fail("C_SignInit: CKR_OBJECT_HANDLE_INVALID");
    return der::Bytes(name.begin(), name.end());
  }
  std::string name;
  const bool& tokenOut;
};

// What the store or the files show now; counted.
struct ScriptedSource final : KeySource {
  explicit ScriptedSource(bool s) : store(s) {}
  bool store;
  bool tokenOut = false;
  int opens = 0;
  std::function<Result<KeyAndCertificate>()> shows;
  Result<KeyAndCertificate> open() override {
    ++opens;
    return shows();
  }
  bool choosesAgain() const override { return store; }
  Result<KeyAndCertificate> pair(const std::string& name, std::int64_t notAfter) const {
    return KeyAndCertificate{std::make_unique<NamedKey>(name, tokenOut), named(name, notAfter)};
  }
};

// Each wait moves the clock on by its length and then runs that turn's
// step; the run is cancelled after the last.
struct ScriptedTurns final : Timer {
  ScriptedTurns(Context& c, testing::FixedClock& k) : ctx(c), clock(k) {}
  bool wait(const Context&, std::chrono::nanoseconds d) override {
    clock.time.unixMillis += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    ++waits;
    if (next < steps.size()) steps[next++]();
    if (next == steps.size()) ctx.cancel();
    return ctx.cancelled();
  }
  Context& ctx;
  testing::FixedClock& clock;
  std::vector<std::function<void()>> steps;
  std::size_t next = 0;
  int waits = 0;
};

// Options for a run against a keyed workspace on scripted turns.
Options keyed(Options o, HttpTransport& ws, Timer& turns, LocalClock& clock, ServiceManager& manager,
              std::chrono::nanoseconds every = std::chrono::nanoseconds::zero()) {
  o.Http = &ws;
  o.Wait = &turns;
  o.Every = every;
  o.Clock = &clock;
  o.Manager = &manager;
  return o;
}

// A store's choice is made again hourly, when its key fails and when its
// certificate ends: a renewal is registered before its first signature, a
// token that is out is waited for, an expired certificate never signs, and
// a renewal whose registration fails is tried again.
TEST_F(RunTest, AStoresChoiceIsMadeAgainAndARenewalIsRegisteredBeforeItSigns) {
  const std::int64_t start = clock.time.unixMillis / 1000;
  KeyedWorkspace ws;
  ScriptedSource source(true);
  source.shows = [&] { return source.pair("A", start + 3 * 3600); };
  ScriptedTurns turns(ctx, clock);
  testing::FakeServiceManager manager;
  manager.pace = 24h;  // a wait is one turn
  const auto plugIn = Error(keys::kNoCertificate, "plug in the e-seal token");
  const auto expired = Error(keys::kNoCertificate, "the certificate \"B\" expired: put its renewal beside it");
  ws.pending = {"d1"};
  turns.steps = {
      [&] { ws.pending.push_back("d2"); },  // 20 min on: A signs
      [&] {
        ws.pending.push_back("d3");  // B beside A, not looked for yet
        source.shows = [&] { return source.pair("B", start + 10 * 3600); };
      },
      [&] { ws.pending.push_back("d4"); },  // an hour on: B is chosen
      [&] {
        ws.pending.push_back("d5");  // the token out: B fails, the store shows nothing
        source.tokenOut = true;
        source.shows = [&]() -> Result<KeyAndCertificate> { return fail(plugIn); };
      },
      [] {},  // waiting for the token
      [] {},  // and still
      [&] {
        source.tokenOut = false;  // back: the same B, whose key is kept
        source.shows = [&] { return source.pair("B", start + 10 * 3600); };
      },
      [&] {
        clock.time.unixMillis += 10 * 3600 * 1000;  // past B's end, no renewal yet
        ws.pending.push_back("d6");
        source.shows = [&]() -> Result<KeyAndCertificate> { return fail(expired); };
      },
      [&] {
        ws.failPuts = 1;  // C comes; its first registration fails
        source.shows = [&] { return source.pair("C", start + 40 * 3600); };
      },
      [] {},
      [] {},  // the last wait ends the run
  };
  const auto o = keyed(options(), ws, turns, clock, manager, 20min);
  EXPECT_TRUE(signer::Run(ctx, source, std::move(*source.pair("A", start + 3 * 3600)), o));

  const std::vector<std::pair<std::string, std::string>> posts{{"d1", "A"}, {"d2", "A"}, {"d3", "A"},
                                                               {"d4", "B"}, {"d5", "B"}, {"d6", "C"}};
  EXPECT_EQ(ws.posts, posts);
  EXPECT_EQ(ws.registered, (std::vector<std::string>{"A", "B", "!C", "C"}));
  const auto all = lines.withoutTime();
  const auto has = [&](const std::string& line) { return std::count(all.begin(), all.end(), line); };
  EXPECT_EQ(has("level=WARN msg=\"plug in the e-seal token\""), 1);
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const std::string& l) { return l.find("couldn't choose the certificate again") != l.npos; }),
      0)
      << "a wait for the token is one, however many turns it takes";
  EXPECT_EQ(has("level=INFO msg=\"signing again\" certificate=\"CN=B\""), 1);
  EXPECT_EQ(has("level=WARN msg=\"the certificate \\\"B\\\" expired: put its renewal beside it\""), 1);
  EXPECT_EQ(has("level=ERROR msg=\"couldn't register the new certificate: signing on with the one before\" "
                "certificate=\"CN=C\" err=\"PUT /v1/invoicing/signer/certificate: 500 busy\""),
            1);
  for (const char* name : {"B", "C"})
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [&](const std::string& l) {
                        return l.starts_with(std::string("level=INFO msg=\"signing with\" certificate=\"CN=") + name);
                      }),
        1)
        << name;
  EXPECT_NE(
      std::find(manager.told.begin(), manager.told.end(), "status: waiting for the token: plug in the e-seal token"),
      manager.told.end());
}

// A reload opens the files again: another certificate is registered and
// signs; a pair that fails to load keeps the one in use; the same one is
// taken again. Files are never chosen again by themselves, and a reload
// ends a long wait at once.
TEST_F(RunTest, AReloadTakesUpRenewedFilesAndKeepsThePairWhenTheyFail) {
  const std::int64_t start = clock.time.unixMillis / 1000;
  KeyedWorkspace ws;
  ScriptedSource source(false);
  source.shows = [&] { return source.pair("A", start + 3600); };  // ends within the run: signs on
  ScriptedTurns turns(ctx, clock);
  testing::FakeServiceManager manager;
  ws.pending = {"d1"};
  const auto reloadAfter = [&](std::function<void()> change) {
    return [&, change] {
      change();
      ctx.requestReload();
    };
  };
  turns.steps = {
      reloadAfter([&] {
        ws.pending.push_back("d2");
        source.shows = [&] { return source.pair("B", start + 7200); };
      }),
      reloadAfter([&] {
        ws.pending.push_back("d3");
        source.shows = [&]() -> Result<KeyAndCertificate> { return fail("key.pem: the key is not the certificate's"); };
      }),
      reloadAfter([&] {
        ws.pending.push_back("d4");
        source.shows = [&] { return source.pair("B", start + 7200); };
      }),
      reloadAfter([&] { ws.pending.push_back("d5"); }),
      [] {},  // the last wait ends the run
  };
  const auto o = keyed(options(), ws, turns, clock, manager, 2h);
  EXPECT_TRUE(signer::Run(ctx, source, std::move(*source.pair("A", start + 3600)), o));

  const std::vector<std::pair<std::string, std::string>> posts{
      {"d1", "A"}, {"d2", "B"}, {"d3", "B"}, {"d4", "B"}, {"d5", "B"}};
  EXPECT_EQ(ws.posts, posts);
  EXPECT_EQ(ws.registered, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(source.opens, 4) << "one at each reload";
  EXPECT_EQ(turns.waits, 5) << "each reload ended its wait of 720 slices at the first";
  const auto all = lines.withoutTime();
  const auto has = [&](const std::string& line) { return std::count(all.begin(), all.end(), line); };
  EXPECT_EQ(has("level=ERROR msg=\"couldn't reload\" err=\"key.pem: the key is not the certificate's\""), 1);
  EXPECT_EQ(has("level=INFO msg=\"reloaded: the certificate is unchanged\" certificate=\"CN=B\""), 2);
  EXPECT_EQ(std::count(manager.told.begin(), manager.told.end(), "reloading"), 4);
  // Each reload is told done before the pass that follows it.
  for (auto at = manager.told.begin(); (at = std::find(at, manager.told.end(), "reloading")) != manager.told.end();
       ++at)
    EXPECT_EQ(*std::find_if(at + 1, manager.told.end(), [](const std::string& t) { return !t.starts_with("alive"); }),
              "ready");
}

// Renewed files whose certificate's registration fails: the pair before
// signs on, and the new one is registered at the next turn, with no second
// reload.
TEST_F(RunTest, ANewCertificateWhoseRegistrationFailedIsRegisteredAtTheNextTurn) {
  const std::int64_t start = clock.time.unixMillis / 1000;
  KeyedWorkspace ws;
  ScriptedSource source(false);
  ScriptedTurns turns(ctx, clock);
  testing::FakeServiceManager manager;
  manager.pace = 24h;  // a wait is one turn
  ws.pending = {"d1"};
  turns.steps = {
      [&] {
        ws.pending.push_back("d2");
        ws.failPuts = 1;
        source.shows = [&] { return source.pair("B", start + 7200); };
        ctx.requestReload();
      },
      [&] { ws.pending.push_back("d3"); },
      [] {},
  };
  const auto o = keyed(options(), ws, turns, clock, manager);
  EXPECT_TRUE(signer::Run(ctx, source, std::move(*source.pair("A", start + 3600)), o));
  EXPECT_EQ(ws.registered, (std::vector<std::string>{"A", "!B", "B"}));
  EXPECT_EQ(ws.posts, (std::vector<std::pair<std::string, std::string>>{{"d1", "A"}, {"d2", "A"}, {"d3", "B"}}));
}

// Nothing clamps a negative interval: the timer gets it as it was given, and not the 5 seconds
// that zero stands for.
TEST_F(RunTest, UsesEveryUnchangedAndNegativeWaitsDoNotPause) {
  http.expect("PUT", std::string(kBase) + "/certificate", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(204));
  http.expect("GET", std::string(kBase) + "/requests", answer(204));
  EXPECT_TRUE(run(2, -3s));
  EXPECT_EQ(timer->waits, std::vector<std::chrono::nanoseconds>(2, -3s));
}

// Under a service manager a long interval is waited in slices, each told as
// alive, so a watchdog shorter than -every never ends a run that only waits.
TEST(WaitAlive, SlicesLongWaitsOnlyForAManager) {
  // Leaves aliveEvery as it is inherited, which gives the slices of 10 seconds below.
  struct Manager final : ServiceManager {
    bool runs = true;
    int pings = 0;
    bool present() const override { return runs; }
    void alive() override { ++pings; }
  } manager;
  struct Timer final : signer::Timer {
    std::vector<std::chrono::nanoseconds> waits;
    // False means not cancelled, so waitAlive goes on to the next slice until the time is used up.
    bool wait(const Context&, std::chrono::nanoseconds d) override {
      waits.push_back(d);
      return false;
    }
  };
  Context ctx;
  Timer sliced;
  EXPECT_FALSE(waitAlive(ctx, sliced, 35s, &manager));
  EXPECT_EQ(sliced.waits, (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s, 5s}));
  // Alive is told between slices, not after the last one: 4 slices, 3 pings.
  EXPECT_EQ(manager.pings, 3);
  Timer whole;
  // A manager that isn't present is treated like none at all: one wait of full length and no ping,
  // so the count is still 3 at the end.
  manager.runs = false;
  EXPECT_FALSE(waitAlive(ctx, whole, 35s, &manager));
  EXPECT_EQ(whole.waits, (std::vector<std::chrono::nanoseconds>{35s}));
  EXPECT_FALSE(waitAlive(ctx, whole, 35s, nullptr));
  EXPECT_EQ(manager.pings, 3);
  // At the manager's own pace: a 2 s watchdog gets a ping each second.
  struct Paced final : ServiceManager {
    int pings = 0;
    bool present() const override { return true; }
    void alive() override { ++pings; }
    std::chrono::nanoseconds aliveEvery() const override { return 1s; }
  } paced;
  Timer second;
  EXPECT_FALSE(waitAlive(ctx, second, 3500ms, &paced));
  // The remainder gets a slice of its own, so the slices add up to exactly the 3.5 seconds asked
  // for.
  EXPECT_EQ(second.waits, (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s, 500ms}));
  EXPECT_EQ(paced.pings, 3);
}

}  // namespace
}  // namespace velquor::signer
