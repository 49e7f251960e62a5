/*
 * Formats events as lines of key=value pairs and passes them to a sink. log() reads the clock,
 * formats, adds the prefix and line feed, and writes, all under one mutex, so no other event of
 * this logger comes between a time being read and its line being written.
 */
#include "core/logger.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "core/calendar.hpp"

namespace velquor {
namespace {

// Finds text that would blur where a pair ends: "disk full" needs quotes, "disk" does not. Empty
// text needs them too, to stay visible.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t r = text::decodeRune(s, i, n);
    if (r < 0x80) {
      if (r == ' ' || r == '=' || r == '"' || r < 0x20) return true;
    } else if (r == text::kInvalid || text::isSpace(r) || !text::isPrint(r)) {
      return true;
    }
    i += n;
  }
  return false;
}

void appendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += needsQuoting(key) ? text::quote(key) : std::string(key);
  line += '=';
  line += needsQuoting(value) ? text::quote(value) : std::string(value);
}

// A level's name in the line, and its syslog priority (sd-daemon(3)) for
// the journal.
struct LevelText {
  std::string_view name, priority;
};

LevelText levelText(Level l) {
  switch (l) {
    case Level::Info: return {"INFO", "<6>"};
    case Level::Warn: return {"WARN", "<4>"};
    case Level::Error: return {"ERROR", "<3>"};
  }
  return {"INFO", "<6>"};
}

}  // namespace

std::string formatLocalTime(const LocalTime& t) {
  // Shifting by the offset first lets the plain UTC calendar arithmetic below yield local time.
  std::int64_t ms = t.unixMillis + std::int64_t{t.utcOffsetSeconds} * 1000;
  std::int64_t days = ms / 86'400'000;
  std::int64_t rem = ms % 86'400'000;
  // Division truncates towards zero, so times before 1970 need correcting: -1 ms gives day 0 and
  // remainder -1, which become day -1 and 86399999, or 23:59:59.999.
  if (rem < 0) {
    rem += 86'400'000;
    --days;
  }
  const CivilDate d = civilFromDays(days);
  char buf[64];
  const auto secs = rem / 1000;
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", d.year, d.month, d.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                static_cast<int>(rem % 1000));
  std::string out = buf;
  if (t.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the parts must be positive: -12600 gives "-03:30".
    const int off = t.utcOffsetSeconds < 0 ? -t.utcOffsetSeconds : t.utcOffsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.utcOffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Logger::format(const LocalTime& t, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96);
  appendPair(line, "time", formatLocalTime(t));
  appendPair(line, "level", levelText(level).name);
  appendPair(line, "msg", msg);
  for (const auto& a : attrs) appendPair(line, a.key, a.value);
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::lock_guard lock(mu_);
  std::string line = format(clock_.now(), level, msg, attrs);
  // Added after formatting, so the priority stands ahead of the time.
  if (levelPrefix_) line.insert(0, levelText(level).priority);
  line += '\n';
  sink_.writeEvent(level, line);
}

}  // namespace velquor
