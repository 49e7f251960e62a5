/*
 * Converts between days since 1970-01-01 and calendar dates, and prints Unix seconds as UTC text.
 * Both conversions use years that start in March, so the leap day comes last, and eras of 400
 * years or 146097 days.
 */
#include "core/calendar.hpp"

#include <cstdio>

namespace velquor {

// Howard Hinnant's civil-date algorithms.
CivilDate civilFromDays(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the start of an era.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the calendar year is one higher.
  return {static_cast<int>(y + (m <= 2)), m, d};
}

std::int64_t daysFromCivil(int year, unsigned m, unsigned d) {
  const std::int64_t y = year - (m <= 2);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string formatDateUtc(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  // Division truncates towards zero: second -1 gives day 0, and must become day -1, 1969-12-31.
  if (unixSeconds % 86400 < 0) --days;
  const CivilDate c = civilFromDays(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

std::string formatDateTimeUtc(std::int64_t unixSeconds) {
  std::int64_t secs = unixSeconds % 86400;
  // Second -1 becomes 86399, printed as 23:59.
  if (secs < 0) secs += 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d:%02d UTC", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60));
  return formatDateUtc(unixSeconds) + buf;
}

}  // namespace velquor
