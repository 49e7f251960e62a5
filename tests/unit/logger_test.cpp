#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/fakes.hpp"

namespace velquor {
namespace {

TEST(FormatLocalTime, CutsToMillisecondsAndWritesTheZone) {
  const std::int64_t t = 1'765'846'853'123;  // 2025-12-16T01:00:53.123Z
  EXPECT_EQ(formatLocalTime({t, 0}), "2025-12-16T01:00:53.123Z");
  EXPECT_EQ(formatLocalTime({t, 3600}), "2025-12-16T02:00:53.123+01:00");
  EXPECT_EQ(formatLocalTime({t, -(5 * 3600 + 30 * 60)}), "2025-12-15T19:30:53.123-05:30");
  EXPECT_EQ(formatLocalTime({1'765'846'853'000, 0}), "2025-12-16T01:00:53.000Z");
  EXPECT_EQ(formatLocalTime({-1, 0}), "1969-12-31T23:59:59.999Z");
}

TEST(Logger, WritesKeyValueLinesQuotingOnlyWhereNeeded) {
  testing::CapturedLines sink;
  testing::FixedClock clock;
  clock.time = {1'765'846'853'123, 0};
  Logger log(sink, clock);
  log.info("signed", {{"documents", 3}});
  log.error("couldn't reach Velquor", {{"err", Error("a=b \"c\"\nd")}});
  log.warn("x", {{"", "back\\slash"}, {"k", ""}, {"u", "caf\xC3\xA9"}, {"nb", "a\xC2\xA0"}, {"bad", "\xFF"}});
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], "time=2025-12-16T01:00:53.123Z level=INFO msg=signed documents=3\n");
  EXPECT_EQ(sink.lines[1],
            "time=2025-12-16T01:00:53.123Z level=ERROR msg=\"couldn't reach Velquor\" err=\"a=b \\\"c\\\"\\nd\"\n");
  EXPECT_EQ(sink.lines[2],
            "time=2025-12-16T01:00:53.123Z level=WARN msg=x \"\"=back\\slash k=\"\" u=caf\xC3\xA9 nb=\"a\\u00a0\" "
            "bad=\"\\xff\"\n");
}

// A sink that files events by level (the Event Log) is handed the level:
// a value that reads like another level does not move the line.
TEST(Logger, HandsEachLinesLevelToTheSink) {
  struct Levels final : LineSink {
    void writeLine(std::string_view) override { ADD_FAILURE() << "a line without its level"; }
    void writeEvent(Level level, std::string_view) override { got.push_back(level); }
    std::vector<Level> got;
  } sink;
  testing::FixedClock clock;
  Logger log(sink, clock);
  log.info("x", {{"err", " level=ERROR "}});
  log.warn("x", {{"v", " level=INFO "}});
  log.error("x");
  EXPECT_EQ(sink.got, (std::vector{Level::Info, Level::Warn, Level::Error}));
}

TEST(Logger, PrefixesEachLineWithItsSyslogPriorityOnlyWhenAsked) {
  testing::FixedClock clock;
  clock.time = {1'765'846'853'123, 0};
  for (const bool prefix : {false, true}) {
    testing::CapturedLines sink;
    Logger log(sink, clock, prefix);
    log.info("a");
    log.warn("b");
    log.error("c", {{"err", "d"}});
    const std::string t = "time=2025-12-16T01:00:53.123Z ";
    const std::vector<std::string> plain{t + "level=INFO msg=a\n", t + "level=WARN msg=b\n",
                                         t + "level=ERROR msg=c err=d\n"};
    const std::vector<std::string> journal{"<6>" + plain[0], "<4>" + plain[1], "<3>" + plain[2]};
    EXPECT_EQ(sink.lines, prefix ? journal : plain);
  }
}

// A sink that would tear lines if two were written at once.
class Unlocked final : public LineSink {
 public:
  std::string all;
  void writeLine(std::string_view line) override {
    for (const char c : line) {
      all += c;
      std::this_thread::yield();
    }
  }
};

TEST(Logger, LinesFromSeveralThreadsStayWhole) {
  Unlocked sink;
  testing::FixedClock clock;
  Logger log(sink, clock);
  auto writer = [&](const char* who) {
    for (int i = 0; i < 200; ++i) log.info("turn", {{"who", who}});
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  std::istringstream lines(sink.all);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count)
    EXPECT_TRUE(l.ends_with("msg=turn who=a") || l.ends_with("msg=turn who=b")) << l;
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace velquor
