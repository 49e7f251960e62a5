#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velquor::app {

struct ParsedUrl {
  std::string scheme;    // lower case
  std::string hostname;  // without user information, port or IPv6 brackets
};

// The scheme and host of an absolute URL, or nothing when it does not parse.
std::optional<ParsedUrl> parseUrl(std::string_view address);

// https anywhere; http only to localhost, 127.0.0.1 or a .localhost name.
bool addressAllowed(std::string_view address);

}  // namespace velquor::app
