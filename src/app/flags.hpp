#pragma once
// The command line: -name value or -name=value, one or two hyphens, parsing
// stops at the first non-option or after "--".
#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace velquor::app {

struct CommandLine {
  std::string server, token, cert, certFile, keyFile;
  std::chrono::nanoseconds every = std::chrono::seconds(5);
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  CommandLine values;
  std::string error;  // the one line for a parse error, without line feed
};

ParseResult parseCommandLine(std::span<const std::string> args, std::string tokenDefault);
std::string usage(std::string_view program);

inline constexpr const char* kExampleAddress = "https://yourcompany.velquor.com";

}  // namespace velquor::app
