#pragma once
// The key source for a certificate file and a key file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/x509.hpp"
#include "keys/key_der.hpp"
#include "keys/signer.hpp"

namespace velquor {

// Certificates, keys and settings are small; a larger file is refused rather
// than read into memory without end (a device, a wrong path).
inline constexpr std::size_t kMaxFileBytes = 16 << 20;

class FileReader {
 public:
  virtual ~FileReader() = default;
  // The whole file, at most kMaxFileBytes; errors read "open PATH: message"
  // or "read PATH: message".
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Who besides this user could read the file (a private key), and the
  // command that mends it; nothing when no one could or the system cannot
  // tell.
  virtual std::optional<std::string> othersMayRead(const std::string&) { return std::nullopt; }
};

namespace keys {

// The raw operations of software keys; the checks around them are portable.
class RawKey {
 public:
  virtual ~RawKey() = default;
  virtual PublicKey Public() const = 0;
  // A SHA-256 digest: PKCS#1 v1.5 for RSA, DER r,s for ECDSA.
  virtual Result<der::Bytes> signSha256(der::View digest) = 0;
};

class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual Result<std::unique_ptr<RawKey>> rsa(const RsaMaterial& m) = 0;
  virtual Result<std::unique_ptr<RawKey>> ec(const EcMaterial& m) = 0;
  // The public half of an Ed25519 key, as SubjectPublicKeyInfo.
  virtual Result<der::Bytes> ed25519Public(der::View seed) = 0;
};

}  // namespace keys

struct KeyAndCertificate {
  std::unique_ptr<Signer> signer;
  Certificate certificate;
};

Result<KeyAndCertificate> fromFiles(const std::string& certPath, const std::string& keyPath, FileReader& files,
                                    keys::KeyBackend& backend);

// Where the run finds its key and certificate again: at a reload, and for a
// source whose choice can change by itself (a store), when the chosen
// certificate ends, when its key is gone, and now and then.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key and certificate as they are now.
  virtual Result<KeyAndCertificate> open() = 0;
  // Whether the choice can change by itself, and so is made again: then a
  // certificate past its end never signs.
  virtual bool choosesAgain() const { return false; }
};

// The files read again. Unlike the first start, the key must be the
// certificate's: a renewal half written (the certificate replaced, its key
// not yet) keeps the pair in use rather than posting signatures that fail.
class FileKeySource final : public KeySource {
 public:
  FileKeySource(std::string certPath, std::string keyPath, FileReader& files, keys::KeyBackend& backend)
      : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), files_(files), backend_(backend) {}
  Result<KeyAndCertificate> open() override;

 private:
  std::string certPath_, keyPath_;
  FileReader& files_;
  keys::KeyBackend& backend_;
};

// Whether the key is the certificate's: the same algorithm and public key.
Status keyIsTheCertificates(const KeyAndCertificate& pair);

// A software key made from a parsed key, with the checks every platform shares.
Result<std::unique_ptr<Signer>> softwareSigner(const keys::ParsedKey& key, keys::KeyBackend& backend);

}  // namespace velquor
