// The public point derived for CNG, against OpenSSL's on every curve: the
// edges of the scalar's range and random scalars, and the values that are
// no key.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <memory>

#include "keys/ec_point.hpp"

namespace velquor::keys {
namespace {

// OpenSSL's side of the comparison: it owns one curve's group, derives the expected points and
// makes scalars near the order.
struct Openssl {
  explicit Openssl(int nid) : group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free) {}
  der::Bytes point(const der::Bytes& d) const {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> k(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr), BN_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
    // The scalar stands in the generator's place and no second point is given, so q becomes k
    // times the generator.
    EXPECT_EQ(EC_POINT_mul(group.get(), q.get(), k.get(), nullptr, nullptr, nullptr), 1);
    // Without a buffer the call only returns the length needed; the second call fills it.
    der::Bytes out(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
  }
  // The order moved by plus, as big-endian bytes: -1 gives the largest valid scalar, 0 the first
  // one too large.
  der::Bytes order(std::size_t bytes, long plus) const {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_dup(EC_GROUP_get0_order(group.get())), BN_free);
    if (plus < 0) BN_sub_word(n.get(), static_cast<BN_ULONG>(-plus));
    else BN_add_word(n.get(), static_cast<BN_ULONG>(plus));
    der::Bytes out(bytes);
    // Pads with leading zeros to the full width, so that only the value can decide the outcome.
    BN_bn2binpad(n.get(), out.data(), static_cast<int>(bytes));
    return out;
  }
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group;
};

der::Bytes small(std::size_t bytes, std::uint8_t v) {
  der::Bytes d(bytes);
  if (!d.empty()) d.back() = v;
  return d;
}

TEST(EcPublicPoint, IsOpensslsOnEveryCurveForEveryScalar) {
  const struct {
    Curve curve;
    int nid;
  } curves[] = {{Curve::P224, NID_secp224r1}, {Curve::P256, NID_X9_62_prime256v1},
                {Curve::P384, NID_secp384r1}, {Curve::P521, NID_secp521r1}};
  for (const auto& c : curves) {
    SCOPED_TRACE(curveOid(c.curve));
    const Openssl ossl(c.nid);
    const std::size_t bytes = curveBytes(c.curve);
    std::vector<der::Bytes> scalars = {small(bytes, 1), small(bytes, 2), small(bytes, 3), ossl.order(bytes, -1),
                                       ossl.order(bytes, -2)};
    for (int i = 0; i < 40; ++i) {  // random, and below the order: a P-521 scalar has 521 bits
      der::Bytes d(bytes);
      RAND_bytes(d.data(), static_cast<int>(d.size()));
      // 66 bytes hold 528 bits, so the top 7 are cleared.
      if (c.curve == Curve::P521) d[0] &= 0x01;
      // Big-endian values of equal length compare as numbers. The order's top byte is not zero on
      // these curves, so clearing the scalar's brings it below.
      if (d >= ossl.order(bytes, 0)) d[0] = 0;
      scalars.push_back(d);
    }
    for (const auto& d : scalars) {
      auto q = ecPublicPoint(c.curve, d);
      ASSERT_TRUE(q) << q.error().message();
      EXPECT_EQ(*q, ossl.point(d));
    }
    for (const auto& bad : {der::Bytes(bytes), ossl.order(bytes, 0), ossl.order(bytes, 1)}) {
      auto none = ecPublicPoint(c.curve, bad);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().message(), "the key's private value is not between 1 and its curve's order");
    }
    // The value 1 is in range, but it comes one byte short of the curve's width.
    EXPECT_FALSE(ecPublicPoint(c.curve, small(bytes - 1, 1)));
  }
}

}  // namespace
}  // namespace velquor::keys
