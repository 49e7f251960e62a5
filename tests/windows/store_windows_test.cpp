// The Windows certificate store under Wine: a seal made in Wine's MY store
// with its key in a legacy CSP container (the one kind of store key Wine can
// back), chosen by the portable selection and signing through
// CryptSignHashW; the signature checked with bcrypt against the certificate.
// CNG store keys cannot be made under Wine (no persisted NCrypt keys); the
// CNG path is covered by the strict fake of the store.
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/windows/store_windows.hpp"
#include "store_seal.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

class NowClock final : public LocalClock {
 public:
  LocalTime now() override {
    return {std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count(),
            0};
  }
};

class NoRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "the random source was read";
    return {};
  }
};

bool verifies(const Certificate& cert, der::View digest, const der::Bytes& sig) {
  PCCERT_CONTEXT c = ::CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(), static_cast<DWORD>(cert.der.size()));
  if (!c) return false;
  BCRYPT_KEY_HANDLE key = nullptr;
  const BOOL imported =
      ::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, &key);
  ::CertFreeCertificateContext(c);
  if (!imported) return false;
  BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
  const NTSTATUS st = ::BCryptVerifySignature(key, &pad, const_cast<BYTE*>(digest.data()), static_cast<ULONG>(digest.size()),
                                              const_cast<BYTE*>(sig.data()), static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1);
  ::BCryptDestroyKey(key);
  return st == 0;
}

TEST(WindowsStore, ChoosesTheSealInMyAndSignsThroughTheLegacyProvider) {
  // Names of this run's own, so a prefix used before holds no namesakes
  // (Wine gives each new wineserver's first processes the same ids).
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::wstring run = std::to_wstring(now.dwLowDateTime);
  const std::string runId = utf8(run);
  ASSERT_TRUE(addSealToMyStore((L"velquor-test-seal-" + run).c_str(),
                               (L"CN=Wine Store Seal " + run + L", O=Kestrel Ltd, OU=Run " + run).c_str(), true));
  ASSERT_TRUE(addSealToMyStore((L"velquor-test-other-" + run).c_str(),
                               (L"CN=Other Wine Seal " + run + L", O=Other, OU=Run " + run).c_str(), false));
  WindowsStore store;
  NowClock clock;
  // Both fit and can sign; the one for content commitment is preferred.
  auto chosen = keys::fromStore("OU=Run " + runId, store, clock);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->certificate.commonName(), "Wine Store Seal " + runId);
  auto other = keys::fromStore("other wine seal " + runId, store, clock);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->certificate.commonName(), "Other Wine Seal " + runId);

  NoRandom random;
  der::Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 13 + 1);
  for (int round = 0; round < 2; ++round) {
    auto sig = chosen->signer->Sign(random, digest, Hash::Sha256);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(verifies(chosen->certificate, digest, *sig));
  }
  EXPECT_EQ(keys::fromStore("no such seal", store, clock).error().message(),
            "no certificate with a key in the certificate store: plug in the e-seal token and try again");
}

}  // namespace
}  // namespace velquor::windows
