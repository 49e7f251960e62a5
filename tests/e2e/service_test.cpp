// The real binary as a service manager runs it: the notify protocol's
// messages in their order, and a socket that has gone.
#include <signal.h>
#include <unistd.h>

#include "harness.hpp"
#include "notify_socket.hpp"
#include "support/softhsm.hpp"

namespace velquor::e2e {
namespace {

using testpki::KeyForm;
using testpki::KeyType;

TEST_F(EndToEnd, ARunUnderAServiceManagerSaysReadyHowItGoesThatItIsAliveAndThatItStops) {
  startWorkspace(2);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  NotifySocket manager(home + "/notify");
  extraEnv["NOTIFY_SOCKET"] = manager.path();
  auto p = start(allArgs());
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=2", 30s)) << p->out();
  EXPECT_TRUE(manager.waitFor("STATUS=connected; the last pass signed 2 documents", 10s));
  EXPECT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists >= 4; }));
  EXPECT_EQ(p->stop(SIGTERM, 10s), 0);
  const auto all = manager.messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().text, "READY=1");
  EXPECT_EQ(all.back().text, "STOPPING=1");
  EXPECT_EQ(manager.count("READY=1"), 1);
  EXPECT_GE(manager.count("WATCHDOG=1"), 4) << "one each turn and each document";
  EXPECT_EQ(manager.count("STATUS=connected"), 1);
}

TEST_F(EndToEnd, ANotifySocketThatHasGoneNeitherStopsNorSlowsTheRun) {
  startWorkspace(1);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  for (const std::string& socket : {home + "/no-such-socket", std::string("@velquor-no-such-socket"),
                                   std::string("not a socket address")}) {
    SCOPED_TRACE(socket);
    extraEnv["NOTIFY_SOCKET"] = socket;
    ws->addPending({"doc " + socket, workspace::randomDigest()});
    auto p = start(allArgs());
    EXPECT_TRUE(ws->waitAllSigned(30s)) << p->out();
    EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  }
}

// A NOTIFY_SOCKET handed down to a shell or a terminal multiplexer does not
// make a person at the terminal a service manager: a store with no
// certificate ends the run as it would without it, and nothing is told.
TEST_F(EndToEnd, APersonAtATerminalIsNeverTakenForAServiceManager) {
  startWorkspace(0);
  testing::SoftHsm empty(home + "/hsm");
  extraEnv["SOFTHSM2_CONF"] = empty.conf();
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = testing::kSoftHsmModule;
  NotifySocket manager(home + "/notify");
  extraEnv["NOTIFY_SOCKET"] = manager.path();
  auto p = start({"-server", ws->address(), "-token", token, "-every", "100ms"}, "", true, Input::Terminal);
  ASSERT_TRUE(p->waitForOutput("Press Enter to close.", 30s)) << p->out();
  EXPECT_NE(p->out().find("no certificate with a key in the certificate store"), std::string::npos) << p->out();
  p->type("\n");
  EXPECT_EQ(p->wait(10s), 1) << p->out();
  EXPECT_TRUE(manager.messages().empty()) << manager.messages().front().text;
}

}  // namespace
}  // namespace velquor::e2e
