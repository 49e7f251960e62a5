/*
 * Reads and writes DER elements. Reader moves one position through a buffer, and the views in each
 * Tlv point into that buffer, so it must outlive them; a nested structure is read by a new Reader
 * over the content. The encoders build from the inside out, content first, since the length stands
 * before it.
 */
#include "core/der.hpp"

namespace velquor::der {

std::optional<std::uint8_t> Reader::peekTag() const {
  if (empty()) return std::nullopt;
  return data_[pos_];
}

Result<Tlv> Reader::read() {
  const std::size_t start = pos_;
  const std::size_t n = data_.size();
  if (pos_ >= n) return fail("asn1: unexpected end of data");
  const std::uint8_t t = data_[pos_++];
  if ((t & 0x1F) == 0x1F) return fail("asn1: high-tag-number form is not supported");
  if (pos_ >= n) return fail("asn1: truncated length");
  std::size_t len = data_[pos_++];
  if (len & 0x80) {
    const std::size_t count = len & 0x7F;
    if (count == 0) return fail("asn1: indefinite length is not DER");
    // Four length bytes at most keep len within 32 bits.
    if (count > 4) return fail("asn1: length too large");
    if (n - pos_ < count) return fail("asn1: truncated length");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = len << 8 | data_[pos_++];
    // 0x81 0x7F fails because 0x7F fits the short form, and 0x82 0x00 0x80 fails for its leading
    // zero; 0x81 0x80 passes.
    if (data_[pos_ - count] == 0 || len < 0x80) return fail("asn1: length is not minimally encoded");
  }
  // pos_ never exceeds n here, so the subtraction cannot wrap, whereas pos_ + len might where
  // size_t is 32 bits.
  if (n - pos_ < len) return fail("asn1: data truncated");
  Tlv tlv{t, data_.subspan(pos_, len), data_.subspan(start, pos_ - start + len)};
  pos_ += len;
  return tlv;
}

Result<Tlv> Reader::read(std::uint8_t expected) {
  // A mismatch consumes nothing. At the end of the data there is no tag to compare, and read()
  // reports the error.
  if (auto t = peekTag(); t && *t != expected)
    return fail("asn1: structure error: unexpected tag " + std::to_string(*t) + ", want " + std::to_string(expected));
  return read();
}

Result<std::optional<Tlv>> Reader::readOptional(std::uint8_t expected) {
  if (peekTag() != expected) return std::optional<Tlv>{};
  auto t = read();
  if (!t) return fail(t.error());
  return std::optional<Tlv>{*t};
}

Result<std::string> oidString(View c) {
  // A last byte with its top bit set promises another byte that never comes.
  if (c.empty() || (c.back() & 0x80)) return fail("asn1: malformed object identifier");
  std::string out;
  std::uint64_t v = 0;
  bool first = true;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (v == 0 && c[i] == 0x80) return fail("asn1: malformed object identifier");
    // Checked before the shift: 2^56 moved left by 7 is 2^63, which still fits 64 bits.
    if (v > (std::uint64_t{1} << 56)) return fail("asn1: object identifier component too large");
    v = v << 7 | (c[i] & 0x7Fu);
    if (c[i] & 0x80) continue;
    if (first) {
      // The first value packs two numbers as 40 * a + b: 42 gives "1.2", and 85 gives "2.5", as
      // everything from 80 up belongs to 2.
      const std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a);
      out += '.';
      out += std::to_string(v - 40 * a);
      first = false;
    } else {
      out += '.';
      out += std::to_string(v);
    }
    v = 0;
  }
  return out;
}

Result<View> unsignedInteger(View c) {
  if (c.empty()) return fail("asn1: empty integer");
  // 0x00 0x7F has a needless zero, while 0x00 0x80 needs its zero to stay positive.
  if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
    return fail("asn1: integer is not minimally encoded");
  if (c[0] & 0x80) return fail("asn1: negative integer");
  while (!c.empty() && c[0] == 0) c = c.subspan(1);
  // Zero comes back as an empty view, which unsignedIntegerElement accepts as zero.
  return c;
}

namespace {

void appendLength(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t buf[sizeof(std::size_t)];
  int n = 0;
  // Collected lowest byte first and written out in reverse: 300 becomes 0x82 0x01 0x2C.
  for (; len > 0; len >>= 8) buf[n++] = static_cast<std::uint8_t>(len);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

Bytes encode(std::uint8_t t, View content) {
  Bytes out{t};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes unsignedIntegerElement(View v) {
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  Bytes content;
  if (v.empty() || (v[0] & 0x80)) content.push_back(0);
  content.insert(content.end(), v.begin(), v.end());
  return encode(tag::Integer, content);
}

Bytes encodeSignatureSequence(View r, View s) {
  Bytes body = unsignedIntegerElement(r);
  const Bytes si = unsignedIntegerElement(s);
  body.insert(body.end(), si.begin(), si.end());
  return encode(tag::Sequence, body);
}

}  // namespace velquor::der
