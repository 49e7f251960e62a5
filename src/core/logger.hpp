#pragma once
// One line per event: time=... level=... msg=... then the attributes, each
// key=value, quoted only where needed. A line is written whole, under a lock.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velquor {

struct LocalTime {
  std::int64_t unixMillis;  // milliseconds since 1970-01-01T00:00:00Z
  std::int32_t utcOffsetSeconds;
};

class LocalClock {
 public:
  virtual ~LocalClock() = default;
  virtual LocalTime now() = 0;
};

enum class Level { Info, Warn, Error };

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one complete line, at once.
  virtual void writeLine(std::string_view line) = 0;
  // A logged event's line; a sink that files events by level (the Event
  // Log) takes the level from here, never from the line's text.
  virtual void writeEvent(Level, std::string_view line) { writeLine(line); }
};

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  std::string key;
  std::string value;
};

class Logger {
 public:
  // With levelPrefix each line starts with its syslog priority ("<3>" for
  // ERROR, "<4>" WARN, "<6>" INFO), which the journal reads and strips.
  Logger(LineSink& sink, LocalClock& clock, bool levelPrefix = false)
      : sink_(sink), clock_(clock), levelPrefix_(levelPrefix) {}

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  // The line for an event, without its line feed.
  static std::string format(const LocalTime& t, Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  LineSink& sink_;
  LocalClock& clock_;
  bool levelPrefix_;
  std::mutex mu_;
};

// "2026-12-16T02:40:53.123+01:00", or "...Z" at offset zero.
std::string formatLocalTime(const LocalTime& t);

}  // namespace velquor
