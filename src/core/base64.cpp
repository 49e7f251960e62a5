/*
 * Converts bytes to base64 text and back. Both decoders run one routine twice, first to validate
 * and count, then to fill a buffer of exactly that size, and differ only in the white space they
 * skip. The reverse table is built at compile time from the alphabet the encoder uses.
 */
#include "core/base64.hpp"

#include <array>

namespace velquor::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, so one lookup both checks and translates. The index
// is cast to unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// One pass checks the text and counts, a second writes: a text that fails
// costs no allocation, and the output is never moved while it grows (it may
// hold a private key).
template <bool Write>
bool decodePass(std::string_view text, bool skipAllSpace, std::size_t& count, std::uint8_t* out) {
  std::uint32_t quad[4];
  int n = 0, pad = 0;
  bool done = false;  // a padded quantum ends the text
  count = 0;
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n' || (skipAllSpace && (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'))) continue;
    if (done) return false;
    if (ch == '=') {
      // Padding can only be the third or fourth character of a group: "QQ==" passes, "Q===" fails
      // here.
      if (n < 2) return false;
      quad[n++] = 0;
      ++pad;
    } else {
      const auto v = kValues[static_cast<unsigned char>(ch)];
      // The pad test refuses a letter after padding inside a group, as in "QQ=Q".
      if (v < 0 || pad > 0) return false;
      quad[n++] = static_cast<std::uint32_t>(v);
    }
    if (n == 4) {
      const std::uint32_t w = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
                                     static_cast<std::uint8_t>(w)};
      // Each "=" takes one byte off the group: "QUI=" yields the two bytes of "AB".
      for (int k = 0; k < 3 - pad; ++k) {
        if constexpr (Write) out[count] = bytes[k];
        ++count;
      }
      n = 0;
      done = pad > 0;
    }
  }
  // A group left with one to three characters fails. Empty text succeeds with a count of 0.
  return n == 0;
}

std::optional<Bytes> decodeSkipping(std::string_view text, bool skipAllSpace) {
  std::size_t size = 0;
  if (!decodePass<false>(text, skipAllSpace, size, nullptr)) return std::nullopt;
  Bytes out(size);
  (void)decodePass<true>(text, skipAllSpace, size, out.data());  // the same text the first pass accepted
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t w = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += kAlphabet[(w >> 6) & 63];
    out += kAlphabet[w & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    // One byte left over becomes two letters and "==", two become three letters and "=".
    std::uint32_t w = std::uint32_t{data[i]} << 16;
    if (rest == 2) w |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[w >> 18];
    out += kAlphabet[(w >> 12) & 63];
    out += rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) { return decodeSkipping(text, false); }
std::optional<Bytes> decodeLoose(std::string_view text) { return decodeSkipping(text, true); }

}  // namespace velquor::base64
