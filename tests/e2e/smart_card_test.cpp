// The real binary against a smart card as users have one: an emulated card
// in a virtual reader of a pcscd of the tests' own, OpenSC reached through
// p11-kit's proxy, as the program finds it by default. Every signature is
// verified by the workspace against the registered certificate.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "pki.hpp"

#include "harness.hpp"
#include "notify_socket.hpp"
#include "support/fakes.hpp"
#include "support/smart_card.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPin = "13572468";

class CardEndToEnd : public EndToEnd {
 protected:
  static void SetUpTestSuite() {
    EndToEnd::SetUpTestSuite();
    card_ = new testing::SmartCard(root_ + "/card", kPin, "CN=Card Seal,O=Kestrel Ltd");
  }
  static void TearDownTestSuite() {
    delete card_;
    card_ = nullptr;
    EndToEnd::TearDownTestSuite();
  }
  void SetUp() override {
    EndToEnd::SetUp();
    ASSERT_NE(card_, nullptr) << "the smart-card stack did not start";
    card_->setTriesLeft(3);
    for (const auto& [k, v] : card_->env()) extraEnv[k] = v;
    addSecret(kPin);
  }
  std::vector<std::string> args() const {
    return {"-server", ws->address(), "-token", token, "-every", "100ms", "-cert", "card seal"};
  }
  // The prompt's own line, not the "PIN for token ..." of a message.
  static int prompts(const Process& p) {
    return testing::occurrences(p.out(), "PIN for Card Seal: ") +
           testing::occurrences(p.out(), "PIN for Card Seal (the last try before the PIN locks): ");
  }
  // Waits until the program has shown its n-th PIN prompt.
  static bool asked(const Process& p, int n, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (prompts(p) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // inside the read
    return true;
  }

  static inline testing::SmartCard* card_ = nullptr;
};

TEST_F(CardEndToEnd, SignsWithThePinAskedOnce) {
  startWorkspace(3);
  const int before = card_->triesSpent();
  auto p = start(args(), std::string(kPin) + "\n");
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=3", 60s)) << p->out() << p->err();
  ws->addPending({"later", workspace::randomDigest()});
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 30s)) << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_EQ(prompts(*p), 1) << p->out();
  EXPECT_EQ(card_->triesSpent() - before, 1);
  EXPECT_EQ(ws->record().rejected, 0);
}

// Out and back in at each moment: signing resumes without a restart, with
// at most one PIN prompt after the card is back, and each answer costs the
// card one try at most.
TEST_F(CardEndToEnd, ACardOutAndBackInAtAnyMomentSignsAgainWithAtMostOnePinAfter) {
  enum Moment { Idle, AtThePrompt, BetweenSignatures, DuringASignature };
  const struct {
    const char* name;
    Moment moment;
    int pending, prompts;
  } cases[] = {
      {"idle before the first signature", Idle, 0, 1},
      {"at the PIN prompt", AtThePrompt, 1, 1},
      {"logged in between signatures", BetweenSignatures, 1, 2},
      {"during a signature", DuringASignature, 40, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWorkspace(c.pending);
    const int spent = card_->triesSpent();
    auto p = start(args(), "", true, Input::OpenPipe);
    const auto typePin = [&] { p->type(std::string(kPin) + "\n"); };
    switch (c.moment) {
      case Idle:
        ASSERT_TRUE(p->waitForOutput("msg=connected", 30s)) << p->out();
        card_->pullOut();
        card_->putBack();
        ws->addPending({"after", workspace::randomDigest()});
        ASSERT_TRUE(asked(*p, 1)) << p->out();
        typePin();
        break;
      case AtThePrompt:
        ASSERT_TRUE(asked(*p, 1)) << p->out();
        card_->pullOut();
        card_->putBack();
        typePin();  // the answer goes to the card that is there now
        break;
      case BetweenSignatures:
        ASSERT_TRUE(asked(*p, 1)) << p->out();
        typePin();
        ASSERT_TRUE(ws->waitAllSigned(30s)) << ws->summary() << p->out();
        card_->pullOut();
        card_->putBack();
        ws->addPending({"after", workspace::randomDigest()});
        ASSERT_TRUE(asked(*p, 2)) << p->out();
        typePin();
        break;
      case DuringASignature:
        ASSERT_TRUE(asked(*p, 1)) << p->out();
        typePin();
        ASSERT_TRUE(ws->waitFor(30s, [](const workspace::Record& r) { return r.posts >= 3; }));
        card_->pullOut();
        card_->putBack();
        ASSERT_TRUE(asked(*p, 2)) << p->out();
        typePin();
        break;
    }
    EXPECT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << p->out();
    EXPECT_EQ(p->stop(SIGINT, 10s), 0);
    EXPECT_EQ(prompts(*p), c.prompts) << p->out();
    EXPECT_EQ(card_->triesSpent() - spent, c.prompts);
    EXPECT_EQ(ws->record().rejected, 0);
  }
}

// The card counts the tries: each wrong answer costs one, the last try is
// announced, and a locked PIN is never tried.
TEST_F(CardEndToEnd, EachWrongPinCostsOneTryTheLastIsAnnouncedAndALockedPinIsNeverTried) {
  startWorkspace(1);
  const int spent = card_->triesSpent();
  auto p = start(args(), "", true, Input::OpenPipe);
  ASSERT_TRUE(asked(*p, 1)) << p->out();
  p->type("11111111\n");
  ASSERT_TRUE(asked(*p, 2)) << p->out();
  EXPECT_EQ(card_->triesSpent() - spent, 1);
  EXPECT_EQ(card_->triesLeft(), 2);
  p->type("22222222\n");
  ASSERT_TRUE(asked(*p, 3)) << p->out();
  EXPECT_EQ(card_->triesLeft(), 1);
  EXPECT_NE(p->out().find("one more wrong PIN locks it"), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("(the last try before the PIN locks): "), std::string::npos) << p->out();
  p->type(std::string(kPin) + "\n");
  EXPECT_TRUE(ws->waitAllSigned(30s)) << ws->summary() << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_EQ(card_->triesSpent() - spent, 3);
  EXPECT_EQ(card_->triesLeft(), 3);

  // OpenSC learns that the PIN is blocked only from the card's answer to a
  // login: the first answer reaches the card, which refuses it untried;
  // from then on the token says it is locked, and nothing is asked.
  card_->setTriesLeft(0);
  startWorkspace(1);
  auto locked = start(args(), std::string(kPin) + "\n" + kPin + "\n");
  EXPECT_TRUE(locked->waitForOutput("is locked", 30s)) << locked->out();
  EXPECT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists >= 5; }));
  EXPECT_EQ(locked->stop(SIGINT, 10s), 0);
  EXPECT_LE(prompts(*locked), 1) << locked->out();
  EXPECT_EQ(card_->triesSpent() - spent, 3);
  EXPECT_EQ(card_->triesLeft(), 0);
  EXPECT_EQ(ws->record().posts, 0);
}

// An interrupt at the prompt ends the run at once with 0; the end of input
// ends it with 1. Neither spends a try.
TEST_F(CardEndToEnd, AtThePromptAnInterruptOrTheEndOfInputSpendsNoTry) {
  const struct {
    const char* name;
    Input input;
    int status;
  } cases[] = {
      {"Ctrl+C on a terminal", Input::Terminal, 0},
      {"SIGINT on a pipe", Input::OpenPipe, 0},
      {"the end of input", Input::OpenPipe, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWorkspace(1);
    const int spent = card_->triesSpent();
    auto p = start(args(), "", true, c.input);
    ASSERT_TRUE(asked(*p, 1)) << p->out();
    if (c.status == 1)
      p->closeInput();
    else if (c.input == Input::Terminal)
      p->type("\x03");
    else
      p->signal(SIGINT);
    EXPECT_EQ(p->wait(5s), c.status) << p->out();
    EXPECT_EQ(card_->triesSpent(), spent);
    EXPECT_EQ(ws->record().posts, 0);
  }
}

// The unattended PIN, from a file or the service's credential: one try and
// signing; a wrong one costs one try and ends the run.
TEST_F(CardEndToEnd, APinFileOrCredentialLogsInOnceAndAWrongOneEndsTheRunAfterOneTry) {
  for (const auto& source : pinSources(kPin, "87654321")) {
    SCOPED_TRACE(source.name);
    startWorkspace(2);
    const int spent = card_->triesSpent();
    auto p = runWithPinFrom(source, args(), 30s);
    if (!source.right) card_->setTriesLeft(3);
    EXPECT_EQ(prompts(*p), 0) << p->out();
    EXPECT_EQ(card_->triesSpent() - spent, 1);
  }
}

// What a card and its reader service go through over a long unattended run.
enum class CardEvent { OutAndIn, Reset, PcscdRestarted, PcscdGoneTenSeconds };

struct EventCase {
  const char* name;
  CardEvent event;
};

constexpr EventCase kEvents[] = {
    {"card out and back in", CardEvent::OutAndIn},
    {"the card reset by another program", CardEvent::Reset},
    {"pcscd restarted", CardEvent::PcscdRestarted},
    {"pcscd gone for 10 s", CardEvent::PcscdGoneTenSeconds},
};

void happen(testing::SmartCard& card, CardEvent e) {
  switch (e) {
    case CardEvent::OutAndIn:
      card.pullOut();
      card.putBack();
      break;
    case CardEvent::Reset: card.reset(); break;
    case CardEvent::PcscdRestarted: card.restartPcscd(2700ms); break;
    case CardEvent::PcscdGoneTenSeconds: card.restartPcscd(10s); break;
  }
}

// The PIN in a file: after each event signing resumes by itself, with one
// login from the file, and no try lost.
TEST_F(CardEndToEnd, WithThePinInAFileSigningResumesAfterEachEventWithOneLogin) {
  const std::string file = home + "/pin";
  testpki::writeFile(file, std::string(kPin) + "\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  extraEnv["VELQUOR_SIGNER_PIN_FILE"] = file;
  for (const auto& c : kEvents) {
    SCOPED_TRACE(c.name);
    startWorkspace(1);
    auto p = start(args(), "");
    ASSERT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << p->out();
    const int spent = card_->triesSpent();
    happen(*card_, c.event);
    ws->addPending({"after", workspace::randomDigest()});
    EXPECT_TRUE(ws->waitAllSigned(90s)) << ws->summary() << p->out();
    EXPECT_EQ(p->stop(SIGINT, 10s), 0) << p->out();
    EXPECT_LE(card_->triesSpent() - spent, 1) << "more than one login after the event";
    EXPECT_EQ(card_->triesLeft(), 3);
    EXPECT_EQ(prompts(*p), 0) << p->out();
    EXPECT_EQ(ws->record().rejected, 0);
  }
  fs::remove(file);
}

// The PIN typed at a console: at most one prompt after each event.
TEST_F(CardEndToEnd, WithThePinTypedSigningResumesAfterEachEventWithAtMostOnePrompt) {
  for (const auto& c : kEvents) {
    SCOPED_TRACE(c.name);
    startWorkspace(1);
    auto p = start(args(), "", true, Input::OpenPipe);
    ASSERT_TRUE(asked(*p, 1)) << p->out();
    p->type(std::string(kPin) + "\n");
    ASSERT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << p->out();
    happen(*card_, c.event);
    ws->addPending({"after", workspace::randomDigest()});
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool typed = false;
    bool done = false;
    while (!(done = ws->waitAllSigned(50ms)) && std::chrono::steady_clock::now() < deadline) {
      if (!typed && prompts(*p) >= 2) {
        std::this_thread::sleep_for(100ms);
        p->type(std::string(kPin) + "\n");
        typed = true;
      }
    }
    EXPECT_TRUE(done) << ws->summary() << p->out();
    EXPECT_EQ(p->stop(SIGINT, 10s), 0) << p->out();
    EXPECT_LE(prompts(*p), 2) << p->out();
    EXPECT_EQ(card_->triesLeft(), 3);
  }
}

// A wrong PIN in the file costs one try in all, however often the program
// is started again (by hand or by the service manager).
TEST_F(CardEndToEnd, AWrongPinFileCostsOneTryInAllAcrossRestarts) {
  const std::string file = home + "/pin";
  testpki::writeFile(file, "87654321\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  extraEnv["VELQUOR_SIGNER_PIN_FILE"] = file;
  startWorkspace(1);
  const int spent = card_->triesSpent();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto p = start(args(), "");
    EXPECT_EQ(p->wait(60s), 1) << p->out();
    EXPECT_NE(p->out().find("it is not tried again; mend the file and start velquor-signer again"), std::string::npos)
        << p->out();
  }
  EXPECT_EQ(card_->triesSpent() - spent, 1);
  EXPECT_EQ(card_->triesLeft(), 2);
  EXPECT_EQ(ws->record().posts, 0);
  card_->setTriesLeft(3);
  fs::remove(file);
}

// Two wrong PINs typed leave the card at its last try: the right PIN in the
// file is then not sent, since only a person may spend that try.
TEST_F(CardEndToEnd, AtTheLastTryTheFileIsNotSent) {
  card_->setTriesLeft(1);
  const std::string file = home + "/pin";
  testpki::writeFile(file, std::string(kPin) + "\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  extraEnv["VELQUOR_SIGNER_PIN_FILE"] = file;
  startWorkspace(1);
  const int spent = card_->triesSpent();
  auto p = start(args(), "");
  EXPECT_EQ(p->wait(60s), 1) << p->out();
  EXPECT_NE(p->out().find("give the PIN once in a console"), std::string::npos) << p->out();
  EXPECT_EQ(card_->triesSpent(), spent);
  EXPECT_EQ(card_->triesLeft(), 1);
  card_->setTriesLeft(3);
  fs::remove(file);
}

// Run by a service manager before the card is there: ready at once, one
// WARN, a look again every turn, and signing once the card comes.
TEST_F(CardEndToEnd, UnderAServiceManagerTheProgramWaitsForTheCard) {
  const std::string file = home + "/pin";
  testpki::writeFile(file, std::string(kPin) + "\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  extraEnv["VELQUOR_SIGNER_PIN_FILE"] = file;
  NotifySocket manager(home + "/notify");
  extraEnv["NOTIFY_SOCKET"] = manager.path();
  startWorkspace(1);
  card_->pullOut();
  auto p = start(args(), "");
  EXPECT_TRUE(manager.waitFor("READY=1", 30s));
  EXPECT_TRUE(p->waitForOutput("level=WARN msg=\"no certificate with a key in the certificate store", 30s)) << p->out();
  EXPECT_TRUE(manager.waitFor("STATUS=waiting for the token", 10s, true));
  std::this_thread::sleep_for(1s);
  EXPECT_GE(manager.count("WATCHDOG=1"), 3) << "alive while it waits";
  card_->putBack();
  EXPECT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << p->out();
  EXPECT_EQ(testing::occurrences(p->out(), "level=WARN"), 1) << p->out();
  EXPECT_EQ(testing::occurrences(p->out(), "msg=\"signing with\""), 1) << p->out();
  EXPECT_EQ(p->stop(SIGTERM, 10s), 0);
  EXPECT_EQ(manager.messages().back().text, "STOPPING=1");
  fs::remove(file);
}

// A card that stops answering in the middle of a signature: the flow hangs
// in the token's call, so its watchdog pings stop, and the service manager
// can end and restart it.
TEST_F(CardEndToEnd, ASilentCardStopsTheWatchdogPings) {
  NotifySocket manager(home + "/notify");
  extraEnv["NOTIFY_SOCKET"] = manager.path();
  startWorkspace(60);
  auto p = start(args(), std::string(kPin) + "\n");
  ASSERT_TRUE(ws->waitFor(60s, [](const workspace::Record& r) { return r.posts >= 2; })) << p->out();
  card_->freeze();
  std::this_thread::sleep_for(3s);
  const auto quiet = manager.since("WATCHDOG=1");
  card_->thaw();
  EXPECT_GE(quiet, 2s) << "pings went on while the card was silent";
  EXPECT_TRUE(ws->waitAllSigned(90s)) << ws->summary() << p->out();
  EXPECT_LT(manager.since("WATCHDOG=1"), 2s) << "pings came back with the card";
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
}

}  // namespace
}  // namespace velquor::e2e
