#pragma once
// The command line: -name value or -name=value, one or two hyphens, parsing
// stops at the first non-option or after "--".
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  std::size_t stoppedAt = 0;  // the first argument left unparsed
};

ParseResult parseCommandLine(std::span<const std::string> args, std::string tokenDefault);

// Every -token value in the arguments, wherever it stands: those the parser
// takes, and those after the point where it stops (a stray argument, "--"),
// which it never reads but another user could.
std::vector<ArgumentSpan> tokenValues(std::span<const std::string> args);

// Where each argument stands in a Windows command line, split as the C
// runtime splits it: [begin, end) in UTF-16 units, quotes included.
std::vector<std::pair<std::size_t, std::size_t>> windowsArgumentRanges(std::u16string_view commandLine);
// Overwrites the -token values in a Windows command line with spaces.
void blankWindowsTokens(std::u16string& commandLine, std::span<const ArgumentSpan> secrets);
std::string usage(std::string_view program);

inline constexpr const char* kExampleAddress = "https://yourcompany.velquor.com";

}  // namespace velquor::app
