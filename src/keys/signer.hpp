#pragma once
// A signing key, wherever it lives, and the facilities that key sources need.
#include <memory>
#include <span>

#include "core/der.hpp"
#include "core/error.hpp"

namespace velquor {

enum class Hash { None, Sha256, Sha384, Sha512 };

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

struct PublicKey {
  std::string algorithm;      // dotted OID of the key's algorithm
  der::Bytes subjectKeyInfo;  // SubjectPublicKeyInfo DER
};

// A key that cannot sign until the user acts (no PIN can come, a PIN from a
// file was wrong): the run ends on it instead of failing every turn.
inline constexpr ErrorKind kNeedsUser{"needs the user"};
// A key whose PIN is locked: nothing was sent, and nothing is held against
// the PIN's source. It may end by itself (a TPM's lockout), so a service
// looks again now and then; at a console the run ends on it.
inline constexpr ErrorKind kPinLocked{"the PIN is locked"};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKey Public() const = 0;
  // RSA: PKCS#1 v1.5, as long as the modulus; ECDSA: DER SEQUENCE { r, s }.
  virtual Result<der::Bytes> Sign(RandomSource& rand, der::View digest, Hash hash) = 0;
};

}  // namespace velquor
