#pragma once
// JSON text as this program writes it: strings escaped as JSON requires, and
// also <, >, &, U+2028 and U+2029 as \u escapes; invalid UTF-8 becomes U+FFFD.
#include <string>
#include <string_view>

namespace velquor::json {

std::string quoteString(std::string_view s);

// {"name":"value"} with no white space: the request bodies.
std::string singleMember(std::string_view name, std::string_view value);

}  // namespace velquor::json
