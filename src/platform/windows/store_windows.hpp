#pragma once
// The certificate store on Windows: the user's system store through
// crypt32, its keys through ncrypt (CNG) and advapi32 (legacy CryptoAPI),
// each call exactly as the store seam names it.
#include "keys/store.hpp"
#include "platform/windows/system_library.hpp"

namespace velquor::windows {

class WindowsStore final : public keys::CertStore {
 public:
  WindowsStore();
  ~WindowsStore() override;

  Result<keys::Handle> openSystemStore(const char16_t* name) override;
  const keys::CertContext* enumCertificates(keys::Handle store, const keys::CertContext* prev) override;
  der::View encoded(const keys::CertContext* ctx) override;
  const keys::CertContext* duplicateCertificate(const keys::CertContext* ctx) override;
  Result<keys::AcquiredKey> acquirePrivateKey(const keys::CertContext* ctx, std::uint32_t flags) override;
  std::uint32_t ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                               std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                               std::uint32_t flags) override;
  // The system's words for the status, then the status.
  std::string signFailure(keys::Handle key, std::uint32_t status) override;
  Result<keys::Handle> cryptCreateHash(keys::Handle prov, std::uint32_t alg, keys::Handle key,
                                       std::uint32_t flags) override;
  Status cryptSetHashParam(keys::Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) override;
  Status cryptSignHash(keys::Handle hash, std::uint32_t keySpec, const char16_t* description, std::uint32_t flags,
                       std::uint8_t* out, std::uint32_t* len) override;
  void cryptDestroyHash(keys::Handle hash) override;
  Status dropCachedKey(const keys::CertContext* ctx) override;
  keys::StorePins* unattendedPins() override { return pins_; }
  std::uint32_t ncryptSetPin(keys::Handle key, const char16_t* pin) override;
  Status cryptSetPin(keys::Handle prov, std::uint32_t param, const char* pin) override;
  // Where the PINs of a run without a person come from (none: dialogues).
  void setPins(keys::StorePins* pins) { pins_ = pins; }

 private:
  keys::StorePins* pins_ = nullptr;
  SystemLibrary crypt32_{L"crypt32.dll"};
  SystemLibrary ncrypt_{L"ncrypt.dll"};
  SystemLibrary advapi32_{L"advapi32.dll"};
};

}  // namespace velquor::windows
