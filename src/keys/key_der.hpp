#pragma once
// Private keys in the three forms a key file may hold, read from DER by
// structure alone, so every platform accepts and refuses the same keys.
#include <optional>
#include <string>

#include "core/der.hpp"
#include "core/error.hpp"

namespace velquor::keys {

enum class KeyKind { Rsa, Ec, Ed25519, X25519 };
enum class Curve { P224, P256, P384, P521 };

std::size_t curveBytes(Curve c);
const char* curveOid(Curve c);

struct RsaMaterial {
  der::Bytes pkcs1;                        // RSAPrivateKey, whole
  der::Bytes n, e, d, p, q, dp, dq, qinv;  // unsigned big-endian, no leading zeros
  std::size_t bits = 0;
};

struct EcMaterial {
  Curve curve = Curve::P256;
  der::Bytes scalar;                      // left-padded to the curve's size
  std::optional<der::Bytes> publicPoint;  // uncompressed point, when the key carries it
  der::Bytes sec1;                        // ECPrivateKey with the named curve, canonical
};

struct ParsedKey {
  KeyKind kind;
  RsaMaterial rsa;
  EcMaterial ec;
  der::Bytes seed;  // Ed25519 / X25519: the 32-byte private key
};

Result<ParsedKey> parsePkcs8(der::View data);
Result<ParsedKey> parsePkcs1(der::View data);
// curve: the one named outside the key (PKCS#8), else the key's own.
Result<ParsedKey> parseSec1(der::View data, std::optional<Curve> curve = std::nullopt);

}  // namespace velquor::keys
