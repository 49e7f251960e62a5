#pragma once
// Text helpers shared by the logger, the JSON writer, the option parser and
// the request builder. All work on UTF-8 byte strings.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velquor::text {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i]; sets size to the bytes taken (1 for an
// invalid byte, which gives kInvalid).
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& size);
void appendRune(std::string& out, char32_t r);

bool isSpace(char32_t r);
bool isPrint(char32_t r);

// Double-quoted with backslash escapes; invalid bytes as \xNN.
std::string quote(std::string_view s);

// As quote, without the quotes: only what does not print is escaped, so a
// token's label cannot move the cursor or clear a line of the console.
std::string printable(std::string_view s);

// Equal but for the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);

// The Unicode simple lower-case mapping, one code point at a time; bytes
// that are not UTF-8 stay as they are.
char32_t toLower(char32_t r);
std::string toLower(std::string_view s);

// White space removed at both ends (Unicode white space).
std::string_view trimSpace(std::string_view s);

// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percentEncodeSegment(std::string_view s);

std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace velquor::text
