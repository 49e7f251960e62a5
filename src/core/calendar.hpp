#pragma once
// The proleptic Gregorian calendar in UTC, for certificate times and log
// stamps alike.
#include <cstdint>
#include <string>

namespace velquor {

struct CivilDate {
  int year;
  unsigned month;
  unsigned day;
};
CivilDate civilFromDays(std::int64_t days);
std::int64_t daysFromCivil(int year, unsigned month, unsigned day);

// YYYY-MM-DD of a moment, in UTC.
std::string formatDateUtc(std::int64_t unixSeconds);
// YYYY-MM-DD HH:MM UTC of a moment.
std::string formatDateTimeUtc(std::int64_t unixSeconds);

}  // namespace velquor
