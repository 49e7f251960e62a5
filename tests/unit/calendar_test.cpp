#include "core/calendar.hpp"

#include <gtest/gtest.h>

namespace velquor {
namespace {

TEST(Dates, CivilConversionsRoundTrip) {
  for (const std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 20000LL, 2932896LL})
    EXPECT_EQ(daysFromCivil(civilFromDays(days).year, civilFromDays(days).month, civilFromDays(days).day), days);
  EXPECT_EQ(formatDateUtc(0), "1970-01-01");
  EXPECT_EQ(formatDateUtc(951782400), "2000-02-29");
  // Before the epoch the time of day still counts forward from midnight.
  EXPECT_EQ(formatDateTimeUtc(951782400 + 13 * 3600 + 5 * 60 + 59), "2000-02-29 13:05 UTC");
  EXPECT_EQ(formatDateTimeUtc(-60), "1969-12-31 23:59 UTC");
}

}  // namespace
}  // namespace velquor
