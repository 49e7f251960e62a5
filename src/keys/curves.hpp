#pragma once
// The elliptic curves a seal's key may be on, with what each platform needs
// to know of them, in one table.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velquor::keys {

enum class Curve { P224, P256, P384, P521 };

struct CurveInfo {
  Curve curve;
  const char* oid;              // dotted
  std::string_view oidContent;  // the OBJECT IDENTIFIER's encoded content
  std::size_t bytes;            // the size of a scalar, and of r and of s
  const char* cngName;          // BCRYPT_ECC_CURVE_NAME's value
};

using namespace std::string_view_literals;  // the OIDs hold zero bytes

inline constexpr CurveInfo kCurves[] = {
    {Curve::P224, "1.3.132.0.33", "\x2B\x81\x04\x00\x21"sv, 28, "nistP224"},
    {Curve::P256, "1.2.840.10045.3.1.7", "\x2A\x86\x48\xCE\x3D\x03\x01\x07"sv, 32, "nistP256"},
    {Curve::P384, "1.3.132.0.34", "\x2B\x81\x04\x00\x22"sv, 48, "nistP384"},
    {Curve::P521, "1.3.132.0.35", "\x2B\x81\x04\x00\x23"sv, 66, "nistP521"},
};

constexpr const CurveInfo& curveInfo(Curve c) {
  for (const auto& k : kCurves)
    if (k.curve == c) return k;
  return kCurves[1];  // unreachable: every Curve is in the table
}

inline std::optional<Curve> curveFromOid(std::string_view dotted) {
  for (const auto& k : kCurves)
    if (dotted == k.oid) return k.curve;
  return std::nullopt;
}

inline std::size_t curveBytes(Curve c) { return curveInfo(c).bytes; }
inline const char* curveOid(Curve c) { return curveInfo(c).oid; }

}  // namespace velquor::keys
