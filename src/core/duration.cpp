/*
 * Turns text such as "1m30s" into a signed count of nanoseconds, and gives nothing for malformed
 * text. The sign is taken off first; each pass of the loop then consumes one number with its unit
 * and adds their product to an unsigned total. The sign is applied last.
 */
#include "core/duration.hpp"

#include <cstdint>

namespace velquor {
namespace {

// The magnitude of the lowest int64 value, one more than the highest, so only a negative duration
// can use it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // u, micro sign, Greek mu
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 cannot wrap.
      if (whole > (kLimit - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits beyond what frac can hold are read but not used: they cost precision, not the
        // parse.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" both pass; a lone dot as in ".s" has no digits on either side.
    if (!pre && !post) return std::nullopt;
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;
    const std::uint64_t unit = unitOf(s.substr(0, u));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(u);
    if (whole > kLimit / unit) return std::nullopt;
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5s" frac is 5 and scale is 10, which adds 5 * (1e9 / 10) = 500000000 to the whole
      // second.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace velquor
