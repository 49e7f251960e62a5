#pragma once
// A reader of DER: definite lengths in their shortest form, one-byte tags.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velquor::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

namespace tag {
inline constexpr std::uint8_t Boolean = 0x01, Integer = 0x02, BitString = 0x03, OctetString = 0x04, Null = 0x05,
                              Oid = 0x06, Utf8String = 0x0C, Sequence = 0x30, Set = 0x31;
inline constexpr std::uint8_t contextConstructed(int n) { return static_cast<std::uint8_t>(0xA0 | n); }
inline constexpr std::uint8_t contextPrimitive(int n) { return static_cast<std::uint8_t>(0x80 | n); }
}  // namespace tag

struct Tlv {
  std::uint8_t tag;
  View content;
  View whole;  // tag, length and content
};

class Reader {
 public:
  explicit Reader(View data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::optional<std::uint8_t> peekTag() const;

  Result<Tlv> read();
  Result<Tlv> read(std::uint8_t expected);
  // The next element when it has this tag, else nothing (and nothing read).
  Result<std::optional<Tlv>> readOptional(std::uint8_t expected);

 private:
  View data_;
  std::size_t pos_ = 0;
};

// Dotted decimal form of an OBJECT IDENTIFIER's content.
Result<std::string> oidString(View content);

// A non-negative INTEGER's value bytes without leading zeros; fails on a
// negative or badly encoded value.
Result<View> unsignedInteger(View content);

// One element: tag, definite length, content.
Bytes encode(std::uint8_t tag, View content);

// A non-negative INTEGER in its shortest form: one 0x00 in front where the
// top bit is set, a single 0x00 for zero.
Bytes unsignedIntegerElement(View v);

// DER of SEQUENCE { INTEGER r, INTEGER s } from two unsigned big-endian values.
Bytes encodeSignatureSequence(View r, View s);

}  // namespace velquor::der
