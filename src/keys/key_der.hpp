#pragma once
// Private keys in the three forms a key file may hold, read from DER by
// structure alone, so every platform accepts and refuses the same keys.
#include <optional>
#include <string>

#include "core/der.hpp"
#include "core/error.hpp"
#include "core/wipe.hpp"
#include "keys/curves.hpp"

namespace velquor::keys {

enum class KeyKind { Rsa, Ec, Ed25519, X25519 };
// Everything that holds private material clears itself when freed.
struct RsaMaterial {
  SecretBytes pkcs1;                        // RSAPrivateKey, whole
  SecretBytes n, e, d, p, q, dp, dq, qinv;  // unsigned big-endian, no leading zeros
  std::size_t bits = 0;
};

struct EcMaterial {
  Curve curve = Curve::P256;
  SecretBytes scalar;                     // left-padded to the curve's size
  std::optional<der::Bytes> publicPoint;  // uncompressed point, when the key carries it
  SecretBytes sec1;                       // ECPrivateKey with the named curve, canonical
};

struct ParsedKey {
  KeyKind kind;
  RsaMaterial rsa;
  EcMaterial ec;
  SecretBytes seed;  // Ed25519 / X25519: the 32-byte private key
};

Result<ParsedKey> parsePkcs8(der::View data);
Result<ParsedKey> parsePkcs1(der::View data);
// curve: the one named outside the key (PKCS#8), else the key's own.
Result<ParsedKey> parseSec1(der::View data, std::optional<Curve> curve = std::nullopt);

}  // namespace velquor::keys
