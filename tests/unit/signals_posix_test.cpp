/*
 * Raises SIGINT and SIGTERM while they are arranged to cancel a context, then checks that each
 * signal's earlier handler is back.
 */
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
    PosixSignals signals;
    {
      // The arrangement lasts as long as this object, so the handler is compared after the block.
      const auto arrangement = signals.cancelOnSignal(ctx);
      ::raise(sig);
      EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(5))) << sig;
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
}  // namespace velquor::posix
