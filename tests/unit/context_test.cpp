#include "core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/line_reader.hpp"

namespace velquor {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadEndsAWaitAndRunsCallbacks) {
  Context ctx;
  int calls = 0;
  const auto reg = ctx.onCancel([&] { ++calls; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(std::chrono::nanoseconds::max()));  // no overflow into an instant return
  // The callback may run on the other thread and calls is a plain int, so the join comes before it
  // is read.
  t.join();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  const auto after = ctx.onCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, AWaitWithoutCancelTimesOutAndADroppedCallbackIsNotCalled) {
  Context ctx;
  EXPECT_FALSE(ctx.waitFor(1ms));
  EXPECT_FALSE(ctx.waitFor(-1s));
  int calls = 0;
  {
    const auto reg = ctx.onCancel([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(ctx.waitFor(-1s));
}

// A reload ends the wait it comes in without cancelling anything; one that
// came before a wait does not cut the next wait short.
TEST(Context, AReloadEndsOnlyTheWaitItComesIn) {
  Context ctx;
  int cancels = 0;
  const auto reg = ctx.onCancel([&] { ++cancels; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.requestReload();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.waitFor(std::chrono::nanoseconds::max()));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ctx.reloads(), 1u);
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(ctx.cancelled());
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.waitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - again, 30ms);
}

// Gives one chunk per read, however much room the caller offers, and 0 once they run out.
class Chunks final : public ByteSource {
 public:
  explicit Chunks(std::vector<std::string> c) : chunks_(std::move(c)) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (next_ == chunks_.size()) return 0;
    const auto& c = chunks_[next_++];
    EXPECT_LE(c.size(), n);
    std::copy(c.begin(), c.end(), buf);
    return c.size();
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(LineReader, SplitsLinesAcrossReadsAndKeepsTheRest) {
  Chunks src({"first\nsec", "ond\nthi", "rd"});
  LineReader r(src);
  EXPECT_EQ(r.readLine(), "first\n");
  EXPECT_EQ(r.readLine(), "second\n");
  // The last line has no newline and comes back without one; only then does an empty string mark
  // the end.
  EXPECT_EQ(r.readLine(), "third");
  EXPECT_EQ(r.readLine(), "");
}

}  // namespace
}  // namespace velquor
