#pragma once
// The parts of an X.509 certificate this program uses, read from its DER, and
// the string form of a distinguished name, the same on every platform.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/der.hpp"
#include "core/error.hpp"

namespace velquor {

struct NameAttribute {
  std::string oid;                  // dotted form
  der::Bytes value;                 // the value's whole DER element
  std::optional<std::string> text;  // the value as UTF-8, when it is a string
};
using Rdn = std::vector<NameAttribute>;
using Name = std::vector<Rdn>;

namespace oid {
inline constexpr const char* Rsa = "1.2.840.113549.1.1.1";
inline constexpr const char* EcPublicKey = "1.2.840.10045.2.1";
inline constexpr const char* Ed25519 = "1.3.101.112";
inline constexpr const char* X25519 = "1.3.101.110";
}  // namespace oid

// Key-usage bits as values: digitalSignature 1, contentCommitment 2, ...
inline constexpr std::uint32_t kKeyUsageContentCommitment = 2;

struct Certificate {
  der::Bytes der;
  Name issuer;
  Name subject;
  std::int64_t notBefore = 0;  // seconds since the epoch, UTC
  std::int64_t notAfter = 0;
  std::uint32_t keyUsage = 0;  // 0 when the extension is absent
  der::Bytes publicKeyInfo;    // SubjectPublicKeyInfo, whole
  std::string publicKeyAlgorithm;

  std::string commonName() const;  // the last CN of the subject, or empty
};

// Exactly one certificate; trailing bytes fail.
Result<Certificate> parseCertificate(der::View data);

std::string nameString(const Name& name);

// The SHA-1 of the certificate's DER, as 40 lower-case hexadecimal digits.
std::string thumbprint(const Certificate& cert);


}  // namespace velquor
