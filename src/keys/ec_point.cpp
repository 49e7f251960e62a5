/*
 * Computes the public point that belongs to an elliptic-curve private value, as the base point
 * times that value. ecPublicPoint checks the value's size and range, runs a Montgomery ladder over
 * its bits with addPoints and swapIf, and turns the result into an encoded point. The arithmetic
 * below it is done by Field, whose numbers are limb arrays in Montgomery form: inputs pass through
 * toMont once, and results through fromMont before their bytes are read. Field expects its
 * operands below p and returns them so.
 */
#include "keys/ec_point.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/wipe.hpp"

namespace velquor::keys {
namespace {

// P-521's 521 bits in 32-bit limbs.
constexpr std::size_t kMaxLimbs = 17;
using Limbs = std::array<std::uint32_t, kMaxLimbs>;

// The short Weierstrass curves y² = x³ − 3x + b mod p, as SEC 2 gives them.
struct Params {
  // Hexadecimal, highest digit first: the prime, the coefficient b, the base point and its order.
  // The coefficient of x is not held, because addPoints has −3 built in.
  std::string_view p, b, gx, gy, n;
};

constexpr Params params(Curve c) {
  switch (c) {
    case Curve::P224:
      return {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
              "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
              "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
              "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
              "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D"};
    case Curve::P256:
      return {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
              "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
              "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
              "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
              "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"};
    case Curve::P384:
      return {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
              "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
              "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
              "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"};
    case Curve::P521:
      return {"01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
              "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF0735"
              "73DF883D2C34F1EF451FD46B503F00",
              "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE33"
              "48B3C1856A429BF97E7E31C2E5BD66",
              "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD076135"
              "3C7086A272C24088BE94769FD16650",
              "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D0"
              "3BB5C9B8899C47AEBB6FB71E91386409"};
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

// Big-endian bytes into little-endian limbs.
Limbs fromBytes(der::View be) {
  Limbs out{};
  for (std::size_t i = 0; i < be.size(); ++i) {
    const std::size_t bit = 8 * (be.size() - 1 - i);
    out[bit / 32] |= std::uint32_t{be[i]} << (bit % 32);
  }
  return out;
}

// Upper-case hex digits, as the table holds them, into little-endian limbs.
Limbs fromHex(std::string_view hex) {
  Limbs out{};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[hex.size() - 1 - i];
    const std::uint32_t v = c <= '9' ? c - '0' : c - 'A' + 10;
    out[i / 8] |= v << (4 * (i % 8));
  }
  return out;
}

// A mask of all ones when bit is 1, else zeros.
constexpr std::uint32_t maskOf(std::uint32_t bit) { return 0u - bit; }

// out = a − b over n limbs; the borrow out of the top (1 when a < b).
std::uint32_t subtract(const Limbs& a, const Limbs& b, Limbs& out, std::size_t n) {
  // A negative difference wraps round in 64 bits and sets the top bit, which a difference of zero
  // or more cannot reach. So 0 − 1 leaves FFFFFFFF in the limb and a borrow of 1.
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = std::uint64_t{a[i]} - b[i] - borrow;
    out[i] = static_cast<std::uint32_t>(t);
    borrow = t >> 63;
  }
  return static_cast<std::uint32_t>(borrow);
}

// Arithmetic modulo an odd p in Montgomery form (R = 2^(32n)), with no
// branch or index that depends on a value.
class Field {
 public:
  // The steps build on each other: add needs p_ and n_, and toMont needs pinv_ and r2_, so one_
  // comes last. The inverse starts right to 3 bits and grows to 6, 12, 24 and 48, past the 32
  // needed. For P-256, with 8 limbs, 512 doublings of 1 give R² mod p.
  Field(const Limbs& p, std::size_t limbs) : p_(p), n_(limbs) {
    std::uint32_t inv = p[0];  // p·inv ≡ 1 mod 2^3; each step doubles the bits
    for (int i = 0; i < 4; ++i) inv *= 2 - p[0] * inv;
    pinv_ = 0u - inv;
    Limbs r2{};  // 2^(64n) mod p, by doubling 1
    r2[0] = 1;
    for (std::size_t i = 0; i < 64 * n_; ++i) r2 = add(r2, r2);
    r2_ = r2;
    Limbs unit{};
    unit[0] = 1;
    one_ = toMont(unit);
  }

  // The number 1 in Montgomery form, that is R mod p.
  const Limbs& one() const { return one_; }

  Limbs add(const Limbs& a, const Limbs& b) const {
    Limbs s{};
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      carry += std::uint64_t{a[i]} + b[i];
      s[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    // Both inputs are below p, so the sum is below 2p, as reduceOnce requires.
    return reduceOnce(s, static_cast<std::uint32_t>(carry));
  }

  Limbs sub(const Limbs& a, const Limbs& b) const {
    Limbs d{};
    // After a borrow the mask lets p be added back, otherwise zero is added. With p = 7, 2 − 5
    // wraps and adding 7 brings it to 4; the final carry cancels the wrap and is dropped.
    const std::uint32_t m = maskOf(subtract(a, b, d, n_));
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      carry += std::uint64_t{d[i]} + (p_[i] & m);
      d[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    return d;
  }

  // a·b·R⁻¹ mod p (CIOS).
  Limbs mul(const Limbs& a, const Limbs& b) const {
    std::array<std::uint32_t, kMaxLimbs + 2> t{};
    for (std::size_t i = 0; i < n_; ++i) {
      std::uint64_t c = 0;
      for (std::size_t j = 0; j < n_; ++j) {
        // This cannot overflow: the product is at most (2^32 − 1)², and with two more terms of
        // 2^32 − 1 the sum is exactly 2^64 − 1.
        c += std::uint64_t{t[j]} + std::uint64_t{a[j]} * b[i];
        t[j] = static_cast<std::uint32_t>(c);
        c >>= 32;
      }
      c += t[n_];
      t[n_] = static_cast<std::uint32_t>(c);
      t[n_ + 1] = static_cast<std::uint32_t>(c >> 32);
      // m is chosen so that adding m·p makes the lowest limb zero. That limb is then dropped and
      // the others move down one place, which divides by 2^32; n_ rounds divide by R.
      const std::uint32_t m = t[0] * pinv_;
      c = (std::uint64_t{t[0]} + std::uint64_t{m} * p_[0]) >> 32;
      for (std::size_t j = 1; j < n_; ++j) {
        c += std::uint64_t{t[j]} + std::uint64_t{m} * p_[j];
        t[j - 1] = static_cast<std::uint32_t>(c);
        c >>= 32;
      }
      c += t[n_];
      t[n_ - 1] = static_cast<std::uint32_t>(c);
      t[n_] = t[n_ + 1] + static_cast<std::uint32_t>(c >> 32);
    }
    Limbs out{};
    for (std::size_t i = 0; i < n_; ++i) out[i] = t[i];
    // t[n_] is the carry above the limbs, so this has to come before t is cleared.
    const Limbs r = reduceOnce(out, t[n_]);
    wipe(t.data(), sizeof t);
    return r;
  }

  // Multiplying by R² and dividing by R leaves a·R; fromMont multiplies by a plain 1, so that only
  // the division by R remains.
  Limbs toMont(const Limbs& a) const { return mul(a, r2_); }
  Limbs fromMont(const Limbs& a) const {
    Limbs unit{};
    unit[0] = 1;
    return mul(a, unit);
  }

  // a^(p−2): the exponent is public, so square and multiply by its bits.
  Limbs invert(const Limbs& a) const {
    Limbs e{}, two{};
    two[0] = 2;
    (void)subtract(p_, two, e, n_);  // p > 2: no borrow
    // Input and result are both in Montgomery form. Leading zero bits of the exponent only square
    // one_, which leaves it as it is. An a of zero gives zero, so the caller must rule that out.
    Limbs r = one_;
    for (std::size_t bit = 32 * n_; bit-- > 0;) {
      r = mul(r, r);
      if ((e[bit / 32] >> (bit % 32)) & 1) r = mul(r, a);
    }
    return r;
  }

 private:
  // carry·2^(32n) + s, known to be below 2p, brought below p.
  Limbs reduceOnce(const Limbs& s, std::uint32_t carry) const {
    Limbs d{};
    const std::uint32_t borrow = subtract(s, p_, d, n_);
    // The difference is right if the sum ran over the limbs or if p could be taken away without a
    // borrow. With p = 7, 9 becomes 2, while 5 borrows and stays 5. Both candidates are computed
    // either way, and the mask picks one.
    const std::uint32_t useD = maskOf(carry | (1u - borrow));
    Limbs out{};
    for (std::size_t i = 0; i < n_; ++i) out[i] = (d[i] & useD) | (s[i] & ~useD);
    return out;
  }

  Limbs p_;
  std::size_t n_;
  std::uint32_t pinv_ = 0;
  Limbs r2_{}, one_{};
};

// Stands for the affine point (x/z, y/z); z = 0 is the identity.
struct Point {
  Limbs x, y, z;  // projective, Montgomery form
};

// bit must be 0 or 1. With 0 the mask clears t and the limbs are written back unchanged, so the
// same work is done in both cases.
void swapIf(Point& a, Point& b, std::uint32_t bit, std::size_t n) {
  const std::uint32_t m = maskOf(bit);
  for (auto [u, v] : {std::pair{&a.x, &b.x}, std::pair{&a.y, &b.y}, std::pair{&a.z, &b.z}})
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t t = ((*u)[i] ^ (*v)[i]) & m;
      (*u)[i] ^= t;
      (*v)[i] ^= t;
    }
}

// The complete addition for a = −3 (Renes, Costello and Batina, 2016,
// algorithm 4): right for every pair, doubling and the identity included,
// so the ladder never branches.
Point addPoints(const Field& f, const Limbs& b, const Point& p, const Point& q) {
  Limbs t0 = f.mul(p.x, q.x), t1 = f.mul(p.y, q.y), t2 = f.mul(p.z, q.z);
  // Saves a multiplication: (x1 + y1)(x2 + y2) less x1·x2 and y1·y2 leaves x1·y2 + x2·y1 in t3.
  // The next two groups do the same for y with z and x with z.
  Limbs t3 = f.add(p.x, p.y), t4 = f.add(q.x, q.y);
  t3 = f.mul(t3, t4);
  t4 = f.add(t0, t1);
  t3 = f.sub(t3, t4);
  t4 = f.add(p.y, p.z);
  Limbs x3 = f.add(q.y, q.z);
  t4 = f.mul(t4, x3);
  x3 = f.add(t1, t2);
  t4 = f.sub(t4, x3);
  x3 = f.add(p.x, p.z);
  Limbs y3 = f.add(q.x, q.z);
  x3 = f.mul(x3, y3);
  y3 = f.add(t0, t2);
  y3 = f.sub(x3, y3);
  Limbs z3 = f.mul(b, t2);
  x3 = f.sub(y3, z3);
  // Triples x3 by additions, as is done below for t2, y3 and t0; the factors of 3 that come from a
  // = −3 thus need no multiplication.
  z3 = f.add(x3, x3);
  x3 = f.add(x3, z3);
  z3 = f.sub(t1, x3);
  x3 = f.add(t1, x3);
  y3 = f.mul(b, y3);
  t1 = f.add(t2, t2);
  t2 = f.add(t1, t2);
  y3 = f.sub(y3, t2);
  y3 = f.sub(y3, t0);
  t1 = f.add(y3, y3);
  y3 = f.add(t1, y3);
  t1 = f.add(t0, t0);
  t0 = f.add(t1, t0);
  t0 = f.sub(t0, t2);
  // From here the order of the lines counts: t1 and t2 take the old y3 before it is replaced, and
  // the new y3 takes the old x3 and z3 before those are.
  t1 = f.mul(t4, y3);
  t2 = f.mul(t0, y3);
  y3 = f.mul(x3, z3);
  y3 = f.add(y3, t2);
  x3 = f.mul(t3, x3);
  x3 = f.sub(x3, t1);
  z3 = f.mul(t4, z3);
  t1 = f.mul(t3, t0);
  z3 = f.add(z3, t1);
  for (Limbs* t : {&t0, &t1, &t2, &t3, &t4}) wipe(t->data(), sizeof *t);
  return {x3, y3, z3};
}

void wipePoint(Point& p) { wipe(&p, sizeof p); }

}  // namespace

// d is big-endian and must have exactly the curve's size, leading zeros included.
Result<der::Bytes> ecPublicPoint(Curve curve, der::View d) {
  const std::size_t bytes = curveBytes(curve);
  if (d.size() != bytes) return fail("the key's private value is not of its curve's size");
  const Params c = params(curve);
  // Rounded up to whole limbs: 28 bytes take 7, and the 66 of P-521 take 17.
  const std::size_t n = (bytes + 3) / 4;

  // 0 < d < the order, in constant time.
  Limbs k = fromBytes(d), scratch{};
  const std::uint32_t below = subtract(k, fromHex(c.n), scratch, n);
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= k[i];
  wipe(scratch.data(), sizeof scratch);
  // below is the borrow of k − order, so 1 means that k is smaller. The check also ensures that
  // the ladder does not end on the identity.
  if (!below || !any) {
    wipe(k.data(), sizeof k);
    return fail("the key's private value is not between 1 and its curve's order");
  }

  const Field f(fromHex(c.p), n);
  const Limbs b = f.toMont(fromHex(c.b));
  Point r0{{}, f.one(), {}};  // the identity, (0 : 1 : 0)
  Point r1{f.toMont(fromHex(c.gx)), f.toMont(fromHex(c.gy)), f.one()};
  // The Montgomery ladder over every bit of the curve's size, leading
  // zeros too: r1 − r0 = G throughout.
  for (std::size_t bit = 8 * bytes; bit-- > 0;) {
    // A set bit swaps the pair before and after the step, so the doubling falls on r1 instead of
    // r0. For 5, binary 101, the multiples of G in r0 and r1 go from 0, 1 to 1, 2, then 2, 3, then
    // 5, 6. The sum has to come first, since the doubling overwrites r0.
    const std::uint32_t set = (k[bit / 32] >> (bit % 32)) & 1;
    swapIf(r0, r1, set, n);
    r1 = addPoints(f, b, r0, r1);
    r0 = addPoints(f, b, r0, r0);
    swapIf(r0, r1, set, n);
  }
  wipe(k.data(), sizeof k);

  // z is not zero, because k lies between 1 and the order less 1. One inversion serves both
  // coordinates.
  const Limbs zi = f.invert(r0.z);
  const Limbs x = f.fromMont(f.mul(r0.x, zi)), y = f.fromMont(f.mul(r0.y, zi));
  wipePoint(r0);
  wipePoint(r1);
  // The uncompressed form: 04, then x and y big-endian at full width with their leading zeros, 65
  // bytes for P-256 and 133 for P-521.
  der::Bytes out(1 + 2 * bytes);
  out[0] = 0x04;
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::size_t bit = 8 * (bytes - 1 - i);
    out[1 + i] = static_cast<std::uint8_t>(x[bit / 32] >> (bit % 32));
    out[1 + bytes + i] = static_cast<std::uint8_t>(y[bit / 32] >> (bit % 32));
  }
  return out;
}

}  // namespace velquor::keys
