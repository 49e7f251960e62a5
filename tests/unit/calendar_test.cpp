#include "core/calendar.hpp"

#include <gtest/gtest.h>

namespace velquor {
namespace {

TEST(Dates, CivilConversionsRoundTrip) {
  for (const std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 20000LL, 2932896LL})
    EXPECT_EQ(daysFromCivil(civilFromDays(days).year, civilFromDays(days).month, civilFromDays(days).day), days);
  EXPECT_EQ(formatDateUtc(0), "1970-01-01");
  EXPECT_EQ(formatDateUtc(951782400), "2000-02-29");
}

}  // namespace
}  // namespace velquor
