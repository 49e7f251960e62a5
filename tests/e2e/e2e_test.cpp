// The real binary against the test workspace, as a user would run it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;
using testpki::KeyForm;
using testpki::KeyType;

TEST_F(EndToEnd, SignsFromFilesOverHttpsInEveryKeyForm) {
  const std::pair<KeyType, KeyForm> forms[] = {{KeyType::Rsa2048, KeyForm::Pkcs8},
                                               {KeyType::Rsa2048, KeyForm::Pkcs1},
                                               {KeyType::P256, KeyForm::Pkcs8},
                                               {KeyType::P256, KeyForm::Sec1}};
  for (const auto& [type, form] : forms) {
    SCOPED_TRACE(static_cast<int>(type) * 10 + static_cast<int>(form));
    startWorkspace(3);
    makeSeal(type, form);
    auto args = fileArgs();
    args.insert(args.end(),
                {"-server", "https://localhost:" + std::to_string(ws->port()) + "//", "-token", "test-token"});
    auto p = start(args);
    EXPECT_TRUE(p->waitForOutput("msg=signed documents=3", 30s)) << p->out();
    // A few idle turns more, all on the one connection.
    EXPECT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists >= 3; }));
    EXPECT_EQ(p->stop(SIGINT, 10s), 0);
    const auto rec = ws->record();
    EXPECT_EQ(rec.accepted.size(), 3u);
    EXPECT_EQ(rec.rejected, 0);
    EXPECT_EQ(rec.registers, 1);
    EXPECT_EQ(rec.connections, 1) << ws->summary();
    EXPECT_EQ(rec.tlsHandshakes, 1) << ws->summary();
    EXPECT_EQ(rec.accepted[0].target, "/api/v1/invoicing/signer/requests/doc%201%2Fx");
    const auto out = p->out();
    EXPECT_NE(out.find("msg=\"signing with\" certificate=\"CN=E2E Seal,O=Kestrel Ltd\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=signed documents=3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Press Enter"), std::string::npos);
    EXPECT_TRUE(p->err().empty()) << p->err();
    const auto settings = slurp(settingsFile());
    EXPECT_NE(settings.find("\"server\": \"https://localhost:" + std::to_string(ws->port()) + "\""), std::string::npos);
    EXPECT_NE(settings.find("protected:v1:"), std::string::npos);
    for (const auto& text : {out, p->err(), settings}) EXPECT_EQ(text.find("test-token"), std::string::npos);
  }
}

// 15,000 documents with UUID ids make a list of 1.5 MB, past the 1 MiB the
// program reads of an answer: it signs them a cut list at a time, each
// pass after a drained one at once, and loses none.
TEST_F(EndToEnd, ABacklogLongerThanTheListLimitIsSignedWhole) {
  workspace::Scenario s;
  s.token = "test-token";
  for (const auto& id : workspace::uuidIds(15000)) s.pending.push_back({id, workspace::randomDigest()});
  startWorkspace(s);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = fileArgs();
  args.back() = "1h";  // -every: only the cut lists may bring the next pass
  args.insert(args.end(), {"-server", ws->address(), "-token", "test-token"});
  auto p = start(args);
  EXPECT_TRUE(ws->waitFor(120s, [](const workspace::Record& r) { return r.accepted.size() >= 15000; }))
      << ws->summary();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  const auto rec = ws->record();
  EXPECT_EQ(rec.accepted.size(), 15000u);
  EXPECT_EQ(rec.rejected, 0);
  std::set<std::string> ids;
  for (const auto& post : rec.accepted) ids.insert(post.id);
  EXPECT_EQ(ids.size(), 15000u) << "each document signed once";
  EXPECT_NE(p->out().find("level=WARN msg=\"the list of pending documents was longer than 1 MiB\" documents="),
            std::string::npos)
      << p->out().substr(0, 2000);
  EXPECT_EQ(p->out().find("level=ERROR"), std::string::npos) << p->out().substr(0, 2000);
}

// A hang-up reads the key files again: a renewal half written (the new
// certificate beside the old key) keeps the pair in use and says why; once
// both are in place the new certificate is registered and signs. With a
// terminal on standard input a hang-up ends the run instead.
TEST_F(EndToEnd, AHangUpTakesUpRenewedKeyFilesAndKeepsAPairHalfWritten) {
  startWorkspace(1, false);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", "test-token"});
  auto p = start(args, "", true, Input::OpenPipe);
  ASSERT_TRUE(ws->waitAllSigned(30s)) << ws->summary() << p->out();
  const std::string first = ws->record().registeredCertificate;
  const std::string oldKey = slurp(home + "/seal.key");

  makeSeal(KeyType::Rsa2048, KeyForm::Pkcs8);
  const std::string newKey = slurp(home + "/seal.key");
  testpki::writeKeyFile(home + "/seal.key", oldKey);
  p->signal(SIGHUP);
  ASSERT_TRUE(p->waitForOutput("level=ERROR msg=\"couldn't reload\"", 10s)) << p->out();
  ws->addPending({"while half written", workspace::randomDigest()});
  EXPECT_TRUE(ws->waitAllSigned(10s)) << ws->summary();
  EXPECT_EQ(ws->record().registeredCertificate, first);

  testpki::writeKeyFile(home + "/seal.key", newKey);
  p->signal(SIGHUP);
  ASSERT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.registers == 2; })) << p->out();
  ws->addPending({"renewed", workspace::randomDigest()});
  EXPECT_TRUE(ws->waitAllSigned(10s)) << ws->summary();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  const auto rec = ws->record();
  EXPECT_NE(rec.registeredCertificate, first);
  EXPECT_EQ(rec.accepted.size(), 3u);
  EXPECT_EQ(rec.rejected, 0);
  const auto out = p->out();
  EXPECT_NE(out.find("err=\"seal.key: the key is an EC key and the certificate's an RSA one\""), std::string::npos)
      << out;
  EXPECT_EQ(out.find("level=ERROR msg=signing"), std::string::npos) << out;

  auto console = start(args, "", true, Input::Terminal);
  ASSERT_TRUE(console->waitForOutput("msg=connected", 10s)) << console->out();
  console->signal(SIGHUP);
  EXPECT_EQ(console->wait(10s), 0) << console->out();
}

// A connection that ends after the post reached the workspace, with no
// answer: the post is not sent again by the HTTP layer (the workspace took
// it), the pass ends with the error, and the next finds the rest.
TEST_F(EndToEnd, APostWhoseConnectionEndsUnansweredIsNotSentAgain) {
  auto s = scenario(3, "test-token");
  workspace::Fault drop;
  drop.dropUnanswered = true;
  s.faults[workspace::Endpoint::Post] = {drop};
  startWorkspace(s, false);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", "test-token"});
  auto p = start(args);
  EXPECT_TRUE(ws->waitFor(30s, [](const workspace::Record& r) { return r.accepted.size() >= 3; })) << ws->summary();
  EXPECT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists >= 4; }));
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  const auto rec = ws->record();
  EXPECT_EQ(rec.posts, 3) << "a post sent twice";
  EXPECT_EQ(rec.accepted.size(), 3u);
  EXPECT_NE(p->out().find("level=ERROR msg=signing err="), std::string::npos) << p->out();
}

TEST_F(EndToEnd, PlainHttpReachesALocalWorkspaceOnEitherLoopbackByTheNameGiven) {
  expectPlainHttpReachesEitherLoopbackByName();
}

TEST_F(EndToEnd, AsksForWhatIsMissingAndSignsOverLoopbackHttp) {
  startWorkspace(2, false);
  makeSeal(KeyType::P256, KeyForm::Sec1);
  auto p = runUntil(fileArgs(), "msg=signed documents=2", 30s, SIGTERM, 10s,
                    "http://127.0.0.1:" + std::to_string(ws->port()) + "\ntest-token\n");
  EXPECT_TRUE(
      p->out().starts_with("Velquor address (like https://yourcompany.velquor.com): The key from Velquor: time="))
      << p->out();
  EXPECT_EQ(p->out().find("test-token"), std::string::npos);

  // The next start remembers both.
  ws->addPending({"later", workspace::randomDigest()});
  auto again = runUntil(fileArgs(), "msg=signed documents=1", 30s);
  EXPECT_TRUE(again->out().starts_with("time=")) << again->out();
}

TEST_F(EndToEnd, ARefusedKeyIsForgottenAndOnlyTheKeyIsAskedForNext) {
  startWorkspace(1, true, "the-right-key");
  makeSeal(KeyType::Rsa2048, KeyForm::Pkcs8);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", "a-wrong-key"});
  auto p = start(args, "\n");
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_NE(
      p->out().find("level=ERROR msg=\"Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing\""),
      std::string::npos)
      << p->out();
  EXPECT_TRUE(p->out().ends_with("Press Enter to close."));
  EXPECT_EQ(slurp(settingsFile()), "{\n  \"server\": \"" + ws->address() + "\",\n  \"token\": \"\"\n}");
  EXPECT_EQ(p->out().find("a-wrong-key"), std::string::npos);

  auto next = runUntil(fileArgs(), "msg=signed documents=1", 30s, SIGINT, 10s, "the-right-key\n");
  EXPECT_TRUE(next->out().starts_with("The key from Velquor: time=")) << next->out();
}

// A workspace (or something in its path) that sends the program elsewhere
// cannot have the key refused there: the key stays remembered, the run goes
// on, and the log says where the workspace moved.
TEST_F(EndToEnd, ARefusalFromAnotherOriginNeitherEndsTheRunNorForgetsTheKey) {
  workspace::Scenario elsewhere;
  elsewhere.token = "not-this-key";
  workspace::Workspace portal(elsewhere);
  portal.start(workspace::Tls{pki_.serverCert, pki_.serverKey});
  startWorkspace(1);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  workspace::Fault moved{302};
  moved.location = portal.address() + "/login";
  ws->addFault(workspace::Endpoint::Register, moved);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", "test-token"});
  auto p = runUntil(args, "msg=signed documents=1", 30s);
  EXPECT_NE(p->out().find("the workspace moved to " + portal.address() + "/login: give that address with -server"),
            std::string::npos)
      << p->out();
  EXPECT_EQ(portal.record().registers + portal.record().unauthorised, 0);
  EXPECT_NE(slurp(settingsFile()).find("\"token\": \"protected:v1:"), std::string::npos) << slurp(settingsFile());
}

TEST_F(EndToEnd, RequestPathsAreSentExactlyAsBuilt) {
  // Unreserved, so unescaped: "." and ".." must stay segments of their own.
  auto s = scenario(0);
  s.pending = {
      {".", workspace::randomDigest()}, {"..", workspace::randomDigest()}, {"a..b", workspace::randomDigest()}};
  startWorkspace(s);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto p = runUntil(allArgs(), "msg=signed documents=3", 30s);
  std::vector<std::string> targets;
  for (const auto& a : ws->record().accepted) targets.push_back(a.target);
  const std::string base = "/api/v1/invoicing/signer/requests/";
  EXPECT_EQ(targets, (std::vector<std::string>{base + ".", base + "..", base + "a..b"}));
}

TEST_F(EndToEnd, ARedirectedSignatureCountsOnlyWhenItArrives) {
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  const std::string list = "/api/v1/invoicing/signer/requests";
  const struct {
    const char* target;
    const char* firstSigned;  // the first "signed" line
    int posts;
  } targets[] = {
      // Answers a GET with 200, but takes no signature: the post fails.
      {"/api/v1/invoicing/signer/requests", "msg=signed documents=3\n", 4},
      // The request's own address again: the signature goes there, with its body.
      {"/api/v1/invoicing/signer/requests/doc%201%2Fx", "msg=signed documents=3\n", 5},
  };
  for (const int status : {301, 302, 307, 308}) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::to_string(status) + " to " + t.target);
      startWorkspace(3);
      workspace::Fault redirect{status};
      redirect.location = t.target;
      ws->addFault(workspace::Endpoint::Post, redirect);
      auto p = start(allArgs());
      ASSERT_TRUE(ws->waitAllSigned(30s)) << ws->summary() << p->out();
      EXPECT_TRUE(p->waitForOutput("msg=signed documents=", 5s));
      // A few turns more: nothing is listed, posted or counted again.
      ASSERT_TRUE(ws->waitFor(10s, [&](const workspace::Record& r) { return r.lists >= 4; }));
      EXPECT_EQ(p->stop(SIGINT, 10s), 0);
      const auto out = p->out();
      const auto first = out.find("msg=signed documents=");
      ASSERT_NE(first, std::string::npos) << out;
      EXPECT_EQ(out.substr(first, std::string(t.firstSigned).size()), t.firstSigned) << out;
      EXPECT_EQ(out.find("msg=signed", first + 1), std::string::npos) << "counted twice:\n" << out;
      const auto rec = ws->record();
      EXPECT_EQ(rec.accepted.size(), 3u);
      EXPECT_EQ(rec.posts, t.posts - (t.target == list ? 0 : 1)) << ws->summary();
    }
  }
}

TEST_F(EndToEnd, TheKeyIsNotInTheCommandLineAndNoCoreDumpIsPossible) {
  startWorkspace(1);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  // The files of /proc/PID of a process that may not be dumped belong to
  // root; when we are root, the program runs as another user to show it.
  const bool root = ::geteuid() == 0;
  const unsigned nobody = 65534;
  if (root) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& e : fs::recursive_directory_iterator(home))
      ASSERT_EQ(::chown(e.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
    runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token=" + token});
  auto p = start(args);
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 30s)) << p->out() << p->err();
  const std::string proc = "/proc/" + std::to_string(p->pid());
  const std::string cmdline = slurp(proc + "/cmdline");
  EXPECT_NE(cmdline.find("-server"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
  EXPECT_NE(slurp(proc + "/limits").find("Max core file size        0                    0"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "dumpable: /proc shows the process as its own user's";
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  if (root) fs::permissions(root_, fs::perms::owner_all);
}

// Under systemd, standard output is the journal's stream when
// JOURNAL_STREAM names it: each line then carries its syslog priority.
TEST_F(EndToEnd, LinesCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  const std::string ours = "$(stat -L -c %d:%i /proc/self/fd/3)", other = "$(stat -L -c %d:%i /dev/null)";
  const struct {
    std::string stream;
    bool signs;
    std::string prefix;
  } cases[] = {{ours, true, "<6>time="}, {ours, false, "<3>time="}, {other, true, "time="}, {"", true, "time="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + (c.signs ? " signing" : " a bad address"));
    startWorkspace(1);
    runAs = {"/bin/sh", "-c", "exec 3>&1; JOURNAL_STREAM=" + c.stream + " exec \"$@\"", "sh"};
    auto args = fileArgs();
    args.insert(args.end(), {"-server", c.signs ? ws->address() : "http://example.com", "-token", "test-token"});
    auto p = start(args);
    if (c.signs) {
      EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 30s)) << p->out();
      EXPECT_EQ(p->stop(SIGINT, 10s), 0);
    } else {
      EXPECT_EQ(p->wait(10s), 1);
    }
    std::istringstream lines(p->out());
    int logged = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Press Enter")) continue;  // the prompt, not a log line
      EXPECT_TRUE(line.starts_with(c.prefix)) << line;
      ++logged;
    }
    EXPECT_GE(logged, 1);
  }
  runAs.clear();
}

TEST_F(EndToEnd, BadAddressesAndOptionsEndAsTheyShould) {
  auto bad = start({"-server", "http://example.com", "-token", "t"}, "\n");
  EXPECT_EQ(bad->wait(10s), 1);
  EXPECT_NE(bad->out().find("msg=\"the address must start with https://\" address=http://example.com"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(settingsFile()));
  auto opt = start({"-every", "1"});
  EXPECT_EQ(opt->wait(10s), 2);
  EXPECT_TRUE(opt->out().empty());
  EXPECT_TRUE(opt->err().starts_with("invalid value \"1\" for flag -every: parse error\nUsage of "));
}

}  // namespace
}  // namespace velquor::e2e
