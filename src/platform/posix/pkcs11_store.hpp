#pragma once
// The certificate store on POSIX systems: every token of a PKCS#11 module
// (by default p11-kit's proxy, which reaches every module the system has
// registered: smart cards, USB tokens, HSMs): their certificates for the
// portable choice, and signing with C_SignInit and C_Sign.
#include <chrono>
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

  // Loads the module at the first walk, and finds the tokens afresh at each.
  Status walk(const std::function<void(const keys::StoreCertificate&)>& visit) override;
  keys::KeyReach reach(const keys::StoreCertificate& c) override;
  // Keys live as long as the store.
  std::unique_ptr<Signer> signer(const keys::StoreCertificate& c, const Certificate& cert) override;
  void setLogger(Logger* log) override;
  // While walks show the same tokens (a service waiting for its token), the
  // module is started again after this many of them, at most once per floor
  // (by default 6 walks and a minute), so that a module that reads its
  // tokens only at its start shows one made since.
  void restartQuietModule(int walks, std::chrono::milliseconds floor);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquor::posix
