#pragma once
// The command line: -name value or -name=value, one or two hyphens, parsing
// stops at the first non-option or after "--".
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquor::app {

// Where a secret value stands in the arguments: its argument, and the offset
// of the value inside it (after "-token=").
struct ArgumentSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
};

struct CommandLine {
  std::string server, token, cert, certFile, keyFile;
  std::chrono::nanoseconds every = std::chrono::seconds(5);
  std::vector<ArgumentSpan> secrets;  // every -token value given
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
