#pragma once
// The public point of an EC private key, d·G, for the systems whose
// cryptography imports a private key only beside its public point (CNG) and
// has no call that derives it. Constant-time in d: the same field
// operations, in the same order, for every scalar of a curve.
#include "core/der.hpp"
#include "core/error.hpp"
#include "keys/curves.hpp"

namespace velquor::keys {

// The uncompressed point (0x04 || X || Y) of the scalar d (big-endian, the
// curve's size); an error when d is 0 or not below the curve's order.
Result<der::Bytes> ecPublicPoint(Curve curve, der::View d);

}  // namespace velquor::keys
