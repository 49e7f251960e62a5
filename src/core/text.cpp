/*
 * Decodes, encodes, classifies and rewrites UTF-8 text. Escaping, lowering and trimming walk a
 * string by the size decodeRune reports, and treat a malformed byte as a unit of its own.
 * Case-insensitive comparison, percent encoding and hex output work on single bytes and decode
 * nothing.
 */
#include "core/text.hpp"

#include <algorithm>
#include <iterator>

#include "core/lower_table.hpp"

namespace velquor::text {

// i must be below s.size(). On failure size stays 1, so a caller's loop still moves forward. The
// bytes C3 A9 start with r = 3 and end as 3 << 6 | 0x29 = 0xE9.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t r, min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so neither
  // range is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    r = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    r = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    r = b0 & 0x07u;
    min = 0x10000;
  } else
    return kInvalid;
  // The last continuation byte is at i + n, which must lie inside the string.
  if (i + static_cast<std::size_t>(n) >= s.size()) return kInvalid;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (b & 0x3Fu);
  }
  // A value below min was encoded in more bytes than it needs: E0 80 80 gives 0, under 0x800.
  // Surrogates are not valid in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  size = static_cast<std::size_t>(n) + 1;
  return r;
}

// r is not checked, so it must be a valid code point. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Controls, format characters, separators other than U+0020, private
// use and non-characters are not.
bool isPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (isSpace(r)) return false;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return r <= 0x10FFFF;
}

namespace {

// Backslash escapes for what does not print; in quoting, for the quote and
// the backslash too.
std::string escaped(std::string_view s, bool quoting) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  if (quoting) out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t r = decodeRune(s, i, n);
    // Shown from the raw byte, as there is no code point to print: FF becomes \xff.
    if (r == kInvalid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (quoting && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          }
      }
    }
    i += n;
  }
  if (quoting) out += '"';
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return escaped(s, true); }
// Backslashes pass unchanged here, so a real line feed and a typed \n look alike; quote() keeps
// them apart.
std::string printable(std::string_view s) { return escaped(s, false); }

// Folds ASCII letters only; other bytes must match exactly, so an accented capital differs from
// its small form.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const auto* runs = std::begin(detail::kLowerRuns);
  const auto* end = std::end(detail::kLowerRuns);
  // Finds the first run that ends at or after r, which needs the runs in rising order of last. r
  // may still lie before that run or between its strides: with first 0x100 and stride 2, 0x102 is
  // mapped and 0x101 is returned unchanged.
  const auto* run = std::lower_bound(runs, end, r, [](const detail::LowerRun& x, char32_t v) { return x.last < v; });
  if (run == end || r < run->first || (r - run->first) % run->stride != 0) return r;
  // Signed arithmetic, so that a negative delta works.
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + run->delta);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t r = decodeRune(s, i, n);
    // A malformed byte is copied as it stands, so lowering never loses input.
    if (r == kInvalid)
      out += s[i];
    else
      appendRune(out, toLower(r));
    i += n;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n;
    const char32_t r = decodeRune(s, b, n);
    if (r == kInvalid || !isSpace(r)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    std::size_t n;
    const char32_t r = decodeRune(s, start, n);
    // The decoded character must end exactly at e. In "a", space, 80 the step back lands on the
    // space, which ends one byte early, so the stray byte and the space both stay.
    if (r == kInvalid || start + n != e || !isSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string percentEncodeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so a character outside ASCII gives several escapes: U+00E9 becomes %C3%A9. A
  // slash becomes %2F and cannot split the segment.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // The high half comes first and zeros are kept: 0x0A gives "0a".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace velquor::text
