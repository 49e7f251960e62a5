/*
 * Runs parseDuration over a table of texts with their lengths, and over a list it must refuse.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace velquor {
namespace {

using namespace std::chrono;

TEST(ParseDuration, AcceptsNumbersWithUnits) {
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0ns},       {"5s", 5s},        {"-5s", -5s},          {"+1m30s", 90s}, {"1.5h", 90min},
      {"300ms", 300ms}, {"10us", 10us},    {"10\xC2\xB5s", 10us}, {"7ns", 7ns},    {".5s", 500ms},
      {"1.s", 1s},      {"2h45m", 165min}, {"-0", 0ns},
  };
  for (const auto& [in, want] : cases) {
    const auto got = parseDuration(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(ParseDuration, RefusesMalformedText) {
  // A number other than zero needs a unit. 9999999999h is about 3.6e22 ns, beyond the 9.2e18 that
  // a signed 64-bit count holds.
  for (const char* bad : {"", "5", "s", "1x", "1.5", ".s", "-", "1s5", "9999999999h", "1 s"})
    EXPECT_FALSE(parseDuration(bad)) << bad;
}

}  // namespace
}  // namespace velquor
