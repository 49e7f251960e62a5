#include "app/address.hpp"

#include "service/http_policy.hpp"

namespace velquor::app {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (const char c : colonPort.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Characters a host may hold as they are; others must be percent-escaped.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"': return true;
    default: return static_cast<unsigned char>(c) >= 0x80;
  }
}

// Every "%" starts an escape of two hexadecimal digits, wherever it stands.
bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
  return true;
}

// A host may escape only bytes outside ASCII: "localhos%74" spells no host,
// and "%2f" would smuggle a path into it. The one ASCII escape allowed is
// "%25", the zone separator of a bracketed IPv6 literal.
std::optional<std::string> unescapeHost(std::string_view h, bool bracketed) {
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%') {
      const int v = hexValue(h[i + 1]) * 16 + hexValue(h[i + 2]);  // well formed, checked first
      if (v < 0x80 && !(bracketed && v == '%')) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
    } else if (!hostChar(h[i])) {
      return std::nullopt;
    } else {
      out += h[i];
    }
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  if (!escapesWellFormed(s)) return std::nullopt;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  ParsedUrl u;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      for (const char k : s.substr(0, i)) u.scheme += static_cast<char>(k >= 'A' && k <= 'Z' ? k + 32 : k);
      s = s.substr(i + 1);
    }
    break;
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (u.scheme.empty()) {
    // A relative reference: its first segment may not hold a colon.
    const auto seg = s.substr(0, s.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!s.starts_with("//")) return u;

  std::string_view authority = s.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);

  std::string_view name = host;
  const bool bracketed = host.starts_with('[');
  if (bracketed) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
    name = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return std::nullopt;
    name = host.substr(0, colon);
  }
  auto decoded = unescapeHost(name, bracketed);
  if (!decoded) return std::nullopt;
  u.hostname = std::move(*decoded);
  return u;
}

bool addressAllowed(std::string_view address) {
  const auto u = parseUrl(address);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  return http::plainHttpHost(u->hostname);
}

}  // namespace velquor::app
