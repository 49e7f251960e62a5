/*
 * Writes JSON strings by decoding the input one code point at a time and then copying or escaping
 * it. singleMember joins two such strings into an object, so its name and value are both escaped.
 */
#include "core/json_write.hpp"

#include "core/text.hpp"

namespace velquor::json {

std::string quoteString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t r = text::decodeRune(s, i, n);
    // decodeRune reports a size of 1 here, so each malformed byte yields its own replacement and
    // the scan resumes at the next byte.
    if (r == text::kInvalid) {
      out += "\\ufffd";
    } else if (r < 0x80) {
      const auto c = static_cast<char>(r);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[r >> 4];
          out += hex[r & 15];
          break;
        default:
          if (r < 0x20) {
            out += "\\u00";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else {
            out += c;
          }
      }
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string singleMember(std::string_view name, std::string_view value) {
  std::string out = "{";
  out += quoteString(name);
  out += ':';
  out += quoteString(value);
  out += '}';
  return out;
}

}  // namespace velquor::json
