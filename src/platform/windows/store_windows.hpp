#pragma once
// The certificate store on Windows: the user's MY store through crypt32, a
// certificate's key through CNG (ncrypt) or the legacy CryptoAPI (advapi32)
// as the system hands it over. With a PIN source for a run without a person,
// the key gets its PIN silently and no dialogue is ever shown; after a token
// was taken out or reset, the key handle the system cached is let go and the
// key acquired again.
// windows.h first: the others build on it.
#include <windows.h>

#include <ncrypt.h>
#include <wincrypt.h>

#include <memory>

#include "keys/store.hpp"
#include "platform/windows/pins_windows.hpp"
#include "platform/windows/system_library.hpp"

namespace velquor::windows {

class WindowsStore final : public keys::CertStore {
 public:
  // The functions the store is used through: the system's, or a test's.
  struct Api {
    SystemLibrary crypt32{L"crypt32.dll"}, ncrypt{L"ncrypt.dll"}, advapi32{L"advapi32.dll"};
    decltype(::CertOpenSystemStoreW)* openSystemStore = nullptr;
    decltype(::CertCloseStore)* closeStore = nullptr;
    decltype(::CertEnumCertificatesInStore)* enumCertificates = nullptr;
    decltype(::CertDuplicateCertificateContext)* duplicateCertificate = nullptr;
    decltype(::CertFreeCertificateContext)* freeCertificate = nullptr;
    decltype(::CertSetCertificateContextProperty)* setContextProperty = nullptr;
    decltype(::CryptAcquireCertificatePrivateKey)* acquirePrivateKey = nullptr;
    decltype(::NCryptSetProperty)* ncryptSetProperty = nullptr;
    decltype(::NCryptGetProperty)* ncryptGetProperty = nullptr;
    decltype(::NCryptSignHash)* ncryptSignHash = nullptr;
    decltype(::CryptSetProvParam)* setProvParam = nullptr;
    decltype(::CryptCreateHash)* createHash = nullptr;
    decltype(::CryptSetHashParam)* setHashParam = nullptr;
    decltype(::CryptSignHashW)* signHash = nullptr;
    decltype(::CryptDestroyHash)* destroyHash = nullptr;

    Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    // The system's functions, from the system folder's libraries.
    Status bindSystem();
  };

  // Over the system's functions, found at the first walk.
  WindowsStore();
  // Over a test's.
  explicit WindowsStore(std::shared_ptr<Api> api);
  ~WindowsStore() override;

  Status walk(const std::function<void(const keys::StoreCertificate&)>& visit) override;
  keys::KeyReach reach(const keys::StoreCertificate& c) override;
  std::unique_ptr<Signer> signer(const keys::StoreCertificate& c, const Certificate& cert) override;
  // Where the PINs of a run without a person come from (none: dialogues),
  // and the policy that decides what is sent of them.
  void setPins(StorePins* pins, keys::PinPolicy* policy) {
    pins_ = pins;
    policy_ = policy;
  }
  void setLogger(Logger* log) override {
    if (policy_) policy_->setLogger(log);
  }

 private:
  std::shared_ptr<Api> api_;  // shared with the keys handed out
  bool bound_ = false;
  StorePins* pins_ = nullptr;
  keys::PinPolicy* policy_ = nullptr;
};

// A token as the PIN record knows it, in words: "the card {GUID}", or "the
// token of certificate THUMBPRINT".
std::string describeToken(const std::string& identity);

// What a provider answers once the token it held was taken out or reset.
bool tokenWentAway(DWORD code);

}  // namespace velquor::windows
