#pragma once
// The key source of the user's certificate store: which certificate seals.
// The choice is portable. The store is a seam of what the choice needs (the
// certificates in store order, and a silent answer on each one's key); signing
// with the chosen key is each store's own (CNG or CryptoAPI on Windows,
// PKCS#11 tokens elsewhere).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/x509.hpp"
#include "keys/from_files.hpp"
#include "keys/signer.hpp"

namespace velquor::keys {

// Whether a certificate's key can sign, found out without asking anyone.
enum class KeyReach {
  Yes,
  NeedsUser,  // yes, once someone gives the PIN
  No,
};

// A certificate as the store shows it during a walk: its DER and the store's
// own reference to it, both valid until the walk moves on.
struct StoreCertificate {
  der::View der;
  const void* ref = nullptr;
};

class CertStore {
 public:
  virtual ~CertStore() = default;
  // Shows each certificate of the user's store to visit, in store order.
  // Fails when the store cannot be opened; a walk that fails part way ends
  // like one that is done.
  virtual Status walk(const std::function<void(const StoreCertificate&)>& visit) = 0;
  // During the walk: whether the certificate's key is there.
  virtual KeyReach reach(const StoreCertificate& c) = 0;
  // During the walk: the certificate's key as a Signer, which keeps what it
  // needs of the store's reference for as long as it lives.
  virtual std::unique_ptr<Signer> signer(const StoreCertificate& c, const Certificate& cert) = 0;
  // Where the store says what it passes over (an object it will not read).
  virtual void setLogger(Logger*) {}
};

// No certificate of the store could seal (the token not there yet).
extern const ErrorKind kNoCertificate;

// The one certificate of the store that can seal, and its key as the Signer.
Result<KeyAndCertificate> fromStore(const std::string& filter, CertStore& store, LocalClock& clock);

// The store's choice, made again each time.
class StoreKeySource final : public KeySource {
 public:
  StoreKeySource(std::string filter, CertStore& store, LocalClock& clock)
      : filter_(std::move(filter)), store_(store), clock_(clock) {}
  Result<KeyAndCertificate> open() override { return fromStore(filter_, store_, clock_); }
  bool choosesAgain() const override { return true; }

 private:
  std::string filter_;
  CertStore& store_;
  LocalClock& clock_;
};

// Whether the certificate fits a non-empty -cert filter: part of either
// name's string form in any case, or its thumbprint.
bool matches(const Certificate& cert, std::string_view filter);

// What the stores' signers share.
// A store key signs SHA-256 digests only.
Status onlySha256(der::View digest, Hash hash);
// A size a provider reported, before anything is allocated for it: never 0
// (a signature of no bytes is no signature: never post one), nor far beyond
// the longest RSA signature (2 KiB). call: the call that reported it.
inline constexpr std::uint32_t kMaxSignatureBytes = 64 << 10;
Status checkReportedSize(std::string_view call, std::size_t size);
// An ECDSA signature as providers give it (r then s, big-endian, of one
// fixed size each) in the DER that the workspace takes.
der::Bytes ecdsaDer(der::View rs);

}  // namespace velquor::keys
