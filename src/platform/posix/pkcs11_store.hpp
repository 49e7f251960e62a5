#pragma once
// The certificate store on POSIX systems: every token of a PKCS#11 module
// (by default p11-kit's proxy, which reaches every module the system has
// registered: smart cards, USB tokens, HSMs). The calls of the store seam
// map onto PKCS#11 so that the portable selection and signing run unchanged.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/store.hpp"
#include "platform/system.hpp"

namespace velquor::posix {

inline constexpr const char* kDefaultPkcs11Module = "libp11-kit.so.0";

// The unattended PIN: the file VELQUOR_SIGNER_PIN_FILE names, else the
// service's credential velquor-signer.pin in $CREDENTIALS_DIRECTORY.
std::optional<std::string> pinFilePath(Environment& env);
// A key's per-signature PIN: VELQUOR_SIGNER_SIGN_PIN_FILE, else the
// credential velquor-signer.sign-pin.
std::optional<std::string> signPinFilePath(Environment& env);

// Where PINs come from without a console, and where the refusals of such
// PINs are remembered (never the PINs).
struct UnattendedPins {
  std::optional<std::string> pinFile = std::nullopt;      // the token's login
  std::optional<std::string> signPinFile = std::nullopt;  // a key's per-signature login; else pinFile
  std::optional<std::string> refusals = std::nullopt;     // a file in the program's data folder
};

class Pkcs11Store final : public keys::CertStore {
 public:
  // The module is loaded when the store is first opened. The PIN is asked
  // for on the console, read through the prompts' own reader, unless a PIN
  // file is named: then it is read from there at each login, and a PIN a
  // token refused is never sent to it again until the file changes.
  Pkcs11Store(std::string modulePath, Console& console, LineReader& input, UnattendedPins pins = {});
  ~Pkcs11Store() override;
  Pkcs11Store(const Pkcs11Store&) = delete;
  Pkcs11Store& operator=(const Pkcs11Store&) = delete;

  Result<keys::Handle> openSystemStore(const char16_t* name) override;
  const keys::CertContext* enumCertificates(keys::Handle store, const keys::CertContext* prev) override;
  der::View encoded(const keys::CertContext* ctx) override;
  const keys::CertContext* duplicateCertificate(const keys::CertContext* ctx) override;
  Result<keys::AcquiredKey> acquirePrivateKey(const keys::CertContext* ctx, std::uint32_t flags) override;
  std::uint32_t ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                               std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                               std::uint32_t flags) override;
  // In words first, then the call and the PKCS#11 code's name.
  std::string signFailure(keys::Handle key, std::uint32_t status) override;
  // PKCS#11 keys are all reached the CNG way; the legacy calls refuse.
  Result<keys::Handle> cryptCreateHash(keys::Handle prov, std::uint32_t alg, keys::Handle key,
                                       std::uint32_t flags) override;
  Status cryptSetHashParam(keys::Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) override;
  Status cryptSignHash(keys::Handle hash, std::uint32_t keySpec, const char16_t* description, std::uint32_t flags,
                       std::uint8_t* out, std::uint32_t* len) override;
  void cryptDestroyHash(keys::Handle hash) override;
  void setLogger(Logger* log) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquor::posix
