// The command line: the input split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it is emptied before the next argument.
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // Pushed even when empty, so args.front() exists for empty input too.
  args.push_back(std::move(current));
  (void)velquor::app::parseCommandLine(args, "");
  (void)velquor::app::usage(args.front());
  return 0;
}
