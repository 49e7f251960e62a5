/*
 * Runs waitForToken against a scripted certificate store and checks how the wait ends, how often
 * it waited and what it said meanwhile. Each case queues one store answer per look, makes the
 * first look itself, and passes that result in along with the function that looks again. The
 * counting timer stands in for real time and brings the stop, so no case sleeps. A fresh store,
 * context, console and service manager per case keep counts from carrying over.
 */
#include "app/token_wait.hpp"

#include <gtest/gtest.h>

#include "keys/store.hpp"
#include "pki.hpp"
#include "support/fake_store.hpp"
#include "support/fakes.hpp"

namespace velquor::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNone =
    "no certificate with a key in the certificate store: plug in the e-seal token and try again";

// Each look of the store in turn: the seal there, nothing yet, or the store
// refusing to open; the stop comes after `stopAfter` waits.
enum class Look { Seal, Nothing, Refused };

// A seal or a refusal ends the wait at its look, so waits is one less than the looks. A stop comes
// during a wait, before another look, so the two are equal: six looks at nothing, six waits.
struct Case {
  const char* name;
  std::vector<Look> looks;  // the first is the look before the wait
  int stopAfter;
  const char* outcome;  // "seal", "stopped", or the error's words
  int waits;
};

TEST(WaitForToken, LooksEveryTurnUntilTheTokenComesAnErrorOrAStop) {
  const auto key = testpki::makeKey(testpki::KeyType::P256);
  testpki::CertProfile profile;
  profile.subject = "CN=Seal,O=Kestrel Ltd";
  const auto der = testpki::certDer(testpki::makeCert(key, profile));
  const der::Bytes seal(der.begin(), der.end());

  const Case cases[] = {
      {"the token on the third look", {Look::Nothing, Look::Nothing, Look::Seal}, 100, "seal", 2},
      {"a stop while waiting", {Look::Nothing}, 1, "stopped", 1},
      {"a certificate that never comes", std::vector<Look>(6, Look::Nothing), 6, "stopped", 6},
      {"the store refusing on a later look", {Look::Nothing, Look::Refused}, 100,
       "the certificate store: Access is denied.", 1},
      {"found at once: no wait", {Look::Seal}, 100, "seal", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStore store;
    for (const Look l : c.looks) {
      if (l == Look::Refused) store.expectRefusal(Error::system("Access is denied.", 5));
      else if (l == Look::Seal) store.expectWalk({{seal, keys::KeyReach::Yes}});
      else store.expectWalk({});
    }
    testing::FixedClock clock;
    testing::FakeConsole console;
    Logger log(console, clock);
    testing::FakeServiceManager manager;
    Context ctx;
    testing::CountingTimer timer(ctx, c.stopAfter);
    auto look = [&] { return keys::fromStore("", store, clock); };

    // The result has two layers: an empty outer optional means stopped, while a filled one holds
    // either the identity found or the store's error.
    const auto got = waitForToken(ctx, look(), look, {log, manager, timer, 7s});
    if (std::string(c.outcome) == "stopped") {
      EXPECT_FALSE(got.has_value());
    } else if (std::string(c.outcome) == "seal") {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(nameString((*got)->certificate.subject), "CN=Seal,O=Kestrel Ltd");
    } else {
      ASSERT_TRUE(got && !*got);
      EXPECT_EQ((*got).error().message(), c.outcome);
    }
    EXPECT_EQ(timer.waits, std::vector<std::chrono::nanoseconds>(c.waits, 7s));
    if (c.waits == 0) {
      EXPECT_TRUE(console.lines.empty());
      EXPECT_TRUE(manager.told.empty());
      continue;
    }
    // One warning and one status, however long the wait; alive after each
    // turn that looked again.
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_NE(console.lines[0].find(std::string("level=WARN msg=\"") + kNone), std::string::npos) << console.lines[0];
    ASSERT_FALSE(manager.told.empty());
    EXPECT_EQ(manager.told[0], std::string("status: waiting for the token: ") + kNone);
    // The look before the wait is not reported, but the one that ends it is: a seal on the third
    // look gives one status and two alives.
    const auto looksAgain = static_cast<std::size_t>(c.looks.size() - 1);
    EXPECT_EQ(manager.told.size(), 1 + looksAgain);
    for (std::size_t k = 1; k < manager.told.size(); ++k) EXPECT_EQ(manager.told[k], "alive");
  }
}

}  // namespace
}  // namespace velquor::app
