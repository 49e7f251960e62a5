// Every failure the workspace or the way to it can put in the program's way:
// the line it logs, how it ends, and that once the fault is over every
// pending request is signed and accepted, none of them twice.
#include <signal.h>

#include <set>

#include "harness.hpp"

namespace velquor::e2e {
namespace {

using testpki::KeyForm;
using testpki::KeyType;
using workspace::Endpoint;
using workspace::Fault;

// Runs each case with a P-256 seal against a workspace told to misbehave. A fault added with
// addFault is used up by one request to its endpoint, so the program's next attempt meets a
// healthy workspace, and recovery can be checked in the same run.
class FaultMatrix : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    makeSeal(KeyType::P256, KeyForm::Pkcs8);
  }

  // Waits on the workspace's own record rather than the program's log, so a signature counts only
  // once it was accepted there. A repeated id makes insert return false in second, which names the
  // document signed twice.
  void expectEverythingSignedOnce() {
    EXPECT_TRUE(ws->waitAllSigned(40s)) << ws->summary();
    const auto rec = ws->record();
    std::set<std::string> ids;
    for (const auto& a : rec.accepted) EXPECT_TRUE(ids.insert(a.id).second) << "signed twice: " << a.id;
    EXPECT_EQ(rec.rejected, 0);
  }

  // Three pending, and the first list answered only after the delay.
  std::shared_ptr<Process> startWithSlowList(std::chrono::seconds delay) {
    startWorkspace(3);
    // The late answer is an empty list: even if it were read, it would offer nothing to sign, so
    // the three documents can only come from a later list.
    Fault slow{200, "[]"};
    slow.delay = delay;
    ws->addFault(Endpoint::List, slow);
    return start(allArgs());
  }

  // Lets it run until everything is signed, then interrupts it.
  void expectOutlasted(Process& p, const std::string& line) {
    expectEverythingSignedOnce();
    // The workspace records the last signature before the program has read the answer and logged
    // it, so the line gets up to five seconds more.
    EXPECT_TRUE(p.waitForOutput(line, 5s)) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s), 0) << p.out();
    EXPECT_TRUE(p.err().empty()) << p.err();
  }
};

// The request as the program names it in an error for a bad status: method and path without the
// address or the /api prefix. Failures of the connection itself are logged with the full address
// instead.
const char* pathOf(Endpoint e) {
  switch (e) {
    case Endpoint::Register: return "PUT /v1/invoicing/signer/certificate";
    case Endpoint::List: return "GET /v1/invoicing/signer/requests";
    // The first pending document, "doc 1/x", with its space and slash escaped; a fault on the
    // first post therefore hits this one.
    case Endpoint::Post: return "POST /v1/invoicing/signer/requests/doc%201%2Fx";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // still warn when a new endpoint is left out.
  return "";
}

TEST_F(FaultMatrix, ErrorAnswersToEachRequestAreLoggedAndOutlasted) {
  for (const auto at : {Endpoint::Register, Endpoint::List, Endpoint::Post}) {
    for (const int status : {500, 404, 400}) {
      SCOPED_TRACE(std::string(pathOf(at)) + " " + std::to_string(status));
      startWorkspace(3);
      // The white space around the body is deliberate: the expected line has a single space after
      // the status and no newline before the closing quote.
      ws->addFault(at, Fault{status, " no luck\n"});
      auto p = start(allArgs());
      const std::string msg = at == Endpoint::Register ? "\"couldn't reach Velquor\"" : "signing";
      expectOutlasted(
          *p, "level=ERROR msg=" + msg + " err=\"" + pathOf(at) + ": " + std::to_string(status) + " no luck\"\n");
      const auto rec = ws->record();
      EXPECT_EQ(rec.registers, at == Endpoint::Register ? 2 : 1);  // never again once registered
      // A failed post ends its pass with nothing accepted, so the next pass posts all three: 1 + 3
      // = 4.
      EXPECT_EQ(rec.posts, at == Endpoint::Post ? 4 : 3);
    }
  }
}

TEST_F(FaultMatrix, RefusalOfEachRequestEndsTheRunAndTheNextRunSignsEverything) {
  for (const auto at : {Endpoint::Register, Endpoint::List, Endpoint::Post}) {
    for (const int status : {401, 403}) {
      SCOPED_TRACE(std::string(pathOf(at)) + " " + std::to_string(status));
      startWorkspace(3);
      ws->addFault(at, Fault{status, "go away"});
      // The newline answers the "Press Enter to close." prompt, which would otherwise keep the
      // refused program waiting.
      auto p = start(allArgs(), "\n");
      EXPECT_EQ(p->wait(20s), 1) << p->out();
      EXPECT_NE(p->out().find("level=ERROR msg=\"Velquor refused the key: make a new one in Settings \xE2\x86\x92 "
                              "Invoicing\"\nPress Enter to close."),
                std::string::npos)
          << p->out();
      // A refusal during a pass is reported by its own message alone, not also as a failed pass.
      EXPECT_EQ(p->out().find("msg=signing"), std::string::npos);
      EXPECT_TRUE(ws->record().accepted.empty());

      auto again = start(allArgs());
      expectOutlasted(*again, "msg=signed documents=3");
    }
  }
}

TEST_F(FaultMatrix, NoServerListeningUntilItStarts) {
  // The port is picked before anything listens on it, so the program first meets a refused
  // connection and the workspace can later appear at the very address it keeps trying.
  const int port = workspace::unusedPort();
  const std::string address = "https://127.0.0.1:" + std::to_string(port);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", address, "-token", "test-token"});
  auto p = start(args);
  EXPECT_TRUE(p->waitForOutput("level=ERROR msg=\"couldn't reach Velquor\" err=\"PUT " + address +
                                   "/api/v1/invoicing/signer/certificate: Failed to connect to 127.0.0.1 port " +
                                   std::to_string(port),
                               10s))
      << p->out();
  startWorkspace(scenario(3), true, port);
  expectOutlasted(*p, "msg=connected");
}

TEST_F(FaultMatrix, AnUntrustedServerIsRefusedAndNeverSentTheKey) {
  startWorkspace(3);
  auto p = start(allArgs(), "", false);
  EXPECT_TRUE(p->waitForOutput("level=ERROR msg=\"couldn't reach Velquor\" err=\"PUT " + ws->address() +
                                   "/api/v1/invoicing/signer/certificate: SSL certificate problem",
                               20s))
      << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  const auto rec = ws->record();
  // The key travels in a request header, which can be sent only after the handshake; with none
  // completed, it never left the program.
  EXPECT_EQ(rec.connections, 0);  // no request got through the handshake
  EXPECT_EQ(rec.tlsHandshakes, 0);

  auto trusted = start(allArgs());
  expectOutlasted(*trusted, "msg=signed documents=3");
}

// The three posts expected show that nothing was taken from the bad list: they all belong to the
// good one that follows.
TEST_F(FaultMatrix, BadListAnswersFailThePassUntilAGoodOneComes) {
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "[{"},
      {"not an array", R"({"id":"a","digest":"b"})"},
      {"white space alone", " \n"},
      {"a number for the id", R"([{"id":1,"digest":"x"}])"},
      {"a boolean for the digest", R"([{"id":"a","digest":true}])"},
      {"an element that is no object", "[7]"},
      {"over 1 MiB, cut", "[{\"id\":\"" + std::string(1 << 20, 'a') + "\",\"digest\":\"x\"}]"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    startWorkspace(3);
    ws->addFault(Endpoint::List, Fault{200, body});
    auto p = start(allArgs());
    expectOutlasted(*p, "level=ERROR msg=signing err=");
    EXPECT_EQ(ws->record().posts, 3);
    // Quoting the oversized answer even once would take the output past 1 MiB.
    EXPECT_LT(p->out().size(), 64u * 1024) << "a log line that repeats the answer";
  }
}

TEST_F(FaultMatrix, ABodyThatBreaksOffCountsAsWhatArrived) {
  // Half a list is no JSON, whether the connection closes or is reset; half
  // of a success answer to a post is success, though this workspace took
  // nothing, so the document is listed again.
  const struct {
    Endpoint at;
    bool reset;
    const char* logged;
  } cases[] = {{Endpoint::List, false, "level=ERROR msg=signing err="},
               {Endpoint::List, true, "level=ERROR msg=signing err="},
               {Endpoint::Post, false, "msg=signed documents=3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pathOf(c.at)) + (c.reset ? ", reset" : ", closed"));
    auto s = scenario(3);
    // Set on the scenario, before the workspace starts with it.
    s.resetOnClose = c.reset;
    startWorkspace(s);
    Fault broken{200, R"([{"id":"doc 1/x","digest":"AAAA"},{"id":"doc 2/x","digest":"AAAA"}])"};
    broken.breakOff = true;
    ws->addFault(c.at, broken);
    auto p = start(allArgs());
    expectOutlasted(*p, c.logged);
    EXPECT_EQ(ws->record().connections, 2) << ws->summary();  // the broken one, and one after it
  }
}

TEST_F(FaultMatrix, BadDigestsInTheMiddleHoldBackTheRestOfThePass) {
  auto s = scenario(3);
  startWorkspace(s);
  // "-" and "_" belong to the URL-safe base64 alphabet, not the standard one, so the digest keeps
  // its length but cannot be decoded.
  ws->setDigest("doc 2/x", "-_" + s.pending[1].digest.substr(2));
  auto p = start(allArgs());
  ASSERT_TRUE(ws->waitFor(20s, [](const workspace::Record& r) { return r.lists >= 3; })) << p->out();
  EXPECT_TRUE(p->waitForOutput("level=ERROR msg=signing err=\"document doc 2/x: bad digest\"\n", 5s)) << p->out();
  auto rec = ws->record();
  // The first document went through before the bad one stopped the pass; the third waits behind
  // it. A pass that ends in an error logs no count, hence no "msg=signed" yet.
  ASSERT_EQ(rec.accepted.size(), 1u);
  EXPECT_EQ(rec.accepted[0].id, "doc 1/x");
  EXPECT_EQ(p->out().find("msg=signed"), std::string::npos);

  ws->setDigest("doc 2/x", s.pending[1].digest);
  // Two, not three: the first document was accepted earlier and is no longer listed.
  expectOutlasted(*p, "msg=signed documents=2");
}

TEST_F(FaultMatrix, AKeyThatCannotSignLeavesEverythingPendingForOneThatCan) {
  // Replaces the seal from SetUp. Ed25519 signs a whole message, not a ready SHA-256 digest, so
  // signing fails before any post is made.
  makeSeal(KeyType::Ed25519, KeyForm::Pkcs8);
  startWorkspace(3);
  auto p = start(allArgs());
  ASSERT_TRUE(ws->waitFor(20s, [](const workspace::Record& r) { return r.lists >= 3; })) << p->out();
  EXPECT_TRUE(
      p->waitForOutput("level=ERROR msg=signing err=\"the token didn't sign: ed25519: cannot sign a SHA-256", 5s))
      << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_EQ(ws->record().posts, 0);

  makeSeal(KeyType::Rsa2048, KeyForm::Pkcs1);
  auto next = start(allArgs());
  expectOutlasted(*next, "msg=signed documents=3");
}

TEST_F(FaultMatrix, AnAnswerSlowerThanTheTimeOutFailsThatRequestOnly) {
  // Two seconds past the 30-second limit on a request. The expected text stops at "after 30"
  // because the milliseconds that follow vary.
  auto p = startWithSlowList(32s);
  EXPECT_TRUE(p->waitForOutput("level=ERROR msg=signing err=\"GET " + ws->address() +
                                   "/api/v1/invoicing/signer/requests: Operation timed out after 30",
                               40s))
      << p->out();
  expectOutlasted(*p, "msg=signed documents=3");
}

TEST_F(FaultMatrix, AnInterruptWhileARequestWaitsEndsWithZeroAndLosesNothing) {
  // 25 seconds is under the request's time-out, and stop allows only 10, so a timely exit shows
  // that the interrupt itself cut the wait short.
  auto p = startWithSlowList(25s);
  ASSERT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists > 0; })) << p->out();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p->stop(SIGINT, 10s), 0) << p->out();
  // The interrupted request is still logged as a failed pass, yet the exit code is zero and no
  // prompt holds the console open.
  EXPECT_NE(p->out().find("level=ERROR msg=signing err="), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("Press Enter"), std::string::npos);

  auto again = start(allArgs());
  expectOutlasted(*again, "msg=signed documents=3");
}

}  // namespace
}  // namespace velquor::e2e
