#pragma once
// The OS seam on Windows: UTF-8 inside, UTF-16 at every system call.
#include <optional>
#include <string>

#include "platform/system.hpp"
#include "platform/windows/system_library.hpp"

namespace velquor::windows {

class WinEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) override;
  void forget(const char* name) override;
};

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Result<std::string> readOwnFile(const std::string& path) override;
  Status createDirs(const std::string& path, unsigned mode) override;
  // A temporary file in the same folder, then MoveFileExW over the old one.
  Status replaceFile(const std::string& path, std::string_view data, unsigned mode) override;
  Result<std::shared_ptr<void>> lockFile(const std::string& path) override;
};

// Output through the handles at once, with no C runtime buffering.
class WinConsole final : public Console {
 public:
  void writeOut(std::string_view s) override;
  void writeErr(std::string_view s) override;
  std::size_t read(char* buf, std::size_t n) override;
  // A console, not a pipe or a file (GetConsoleMode succeeds).
  bool inputIsTerminal() override;
  std::shared_ptr<void> echoOff() override;

 private:
  std::string pending_;  // UTF-8 read from the console and not yet handed out
};

// Ctrl+C and Ctrl+Break interrupt; closing the console, logging off and
// shutting down terminate. Each only cancels the context.
class WinSignals final : public Signals {
 public:
  std::shared_ptr<void> cancelOnSignal(Context& ctx) override;
};

class WinClock final : public LocalClock {
 public:
  LocalTime now() override;
};

class WinRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override;

 private:
  SystemLibrary bcrypt_{L"bcrypt.dll"};
};

// The AppData folder, when it is set.
std::optional<std::string> configDir(Environment& env);

}  // namespace velquor::windows
