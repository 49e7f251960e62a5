#include <gtest/gtest.h>
#include <signal.h>

#include "platform/posix/system_posix.hpp"

namespace velquor::posix {
namespace {

TEST(PosixSignals, InterruptAndTerminateCancelOnlyWhileArranged) {
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    Context ctx;
    PosixSignals signals(false);
    {
      const auto arrangement = signals.cancelOnSignal(ctx);
      ::raise(sig);
      EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(5))) << sig;
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

// A hang-up asks for a reload, or ends the run where a terminal hung up; one
// ignored before (nohup) stays ignored; the old handling comes back after.
TEST(PosixSignals, AHangUpReloadsEndsOrStaysIgnored) {
  struct sigaction before {};
  ::sigaction(SIGHUP, nullptr, &before);
  for (const bool hangUpEnds : {false, true}) {
    Context ctx;
    PosixSignals signals(hangUpEnds);
    {
      const auto arrangement = signals.cancelOnSignal(ctx);
      ::raise(SIGHUP);
      for (int i = 0; i < 500 && !ctx.cancelled() && ctx.reloads() == 0; ++i)
        ctx.waitFor(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ctx.cancelled(), hangUpEnds);
    EXPECT_EQ(ctx.reloads(), hangUpEnds ? 0u : 1u);
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, nullptr);
  {
    Context ctx;
    PosixSignals signals(false);
    const auto arrangement = signals.cancelOnSignal(ctx);
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::raise(SIGHUP);
    EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(50)));
    EXPECT_EQ(ctx.reloads(), 0u);
  }
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace velquor::posix
