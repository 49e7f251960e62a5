#pragma once
// A seal in the user's MY store with its key in a legacy CSP container: the
// one kind of store key Wine can back.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <vector>

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s failed: error %lu\n", #cond, ::GetLastError()); \
      return false;                                                            \
    }                                                                          \
  } while (false)

// A new RSA key in a legacy container and a self-signed certificate for
// it, with its key's provider, added to the user's MY store.
inline bool addSealToMyStore(const wchar_t* container, const wchar_t* subject, bool contentCommitment) {
  HCRYPTPROV prov = 0;
  // A container left by an earlier run in the same prefix goes first.
  ::CryptAcquireContextW(&prov, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  CHECK(::CryptAcquireContextW(&prov, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  CHECK(::CryptGenKey(prov, AT_SIGNATURE, (2048u << 16) | CRYPT_EXPORTABLE, &key));
  ::CryptDestroyKey(key);
  // Released first: else Wine makes the certificate with a new key of its own.
  ::CryptReleaseContext(prov, 0);

  BYTE nameBuf[256];
  DWORD nameLen = sizeof nameBuf;
  CHECK(::CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, nameBuf, &nameLen, nullptr));
  CERT_NAME_BLOB name{nameLen, nameBuf};
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(container);
  info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = AT_SIGNATURE;
  BYTE usage = contentCommitment ? CERT_NON_REPUDIATION_KEY_USAGE | CERT_DIGITAL_SIGNATURE_KEY_USAGE
                                 : CERT_DIGITAL_SIGNATURE_KEY_USAGE;
  CRYPT_BIT_BLOB bits{1, &usage, 0};
  BYTE extBuf[32];
  DWORD extLen = sizeof extBuf;
  CHECK(::CryptEncodeObject(X509_ASN_ENCODING, X509_KEY_USAGE, &bits, extBuf, &extLen));
  CERT_EXTENSION ext{const_cast<char*>(szOID_KEY_USAGE), TRUE, {extLen, extBuf}};
  CERT_EXTENSIONS exts{1, &ext};
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(szOID_RSA_SHA256RSA), {0, nullptr}};
  PCCERT_CONTEXT cert = ::CertCreateSelfSignCertificate(0, &name, 0, &info, &alg, nullptr, nullptr, &exts);
  CHECK(cert != nullptr);
  HCERTSTORE my = ::CertOpenSystemStoreW(0, L"MY");
  CHECK(my != nullptr);
  CHECK(::CertAddCertificateContextToStore(my, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ::CertFreeCertificateContext(cert);
  ::CertCloseStore(my, 0);
  return true;
}

// The certificates in MY whose key is in the container, and the container:
// an old seal taken away once its renewal is in.
inline bool removeSealFromMyStore(const wchar_t* container) {
  // The user's registry store itself, committed: deleted through the
  // collection CertOpenSystemStore gives, Wine drops it from memory only.
  HCERTSTORE my = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  CHECK(my != nullptr);
  // Found first, deleted after the walk: a walk that deleted as it went
  // never ended under Wine.
  std::vector<PCCERT_CONTEXT> doomed;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(my, c)) != nullptr;) {
    DWORD len = 0;
    if (!::CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) continue;
    std::vector<BYTE> buf(len);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (::CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len) &&
        info->pwszContainerName && ::lstrcmpW(info->pwszContainerName, container) == 0)
      doomed.push_back(::CertDuplicateCertificateContext(c));
  }
  int removed = 0;
  for (PCCERT_CONTEXT c : doomed) removed += ::CertDeleteCertificateFromStore(c) ? 1 : 0;  // frees c
  ::CertControlStore(my, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(my, 0);
  CHECK(removed > 0 && removed == static_cast<int>(doomed.size()));
  HCRYPTPROV prov = 0;
  CHECK(::CryptAcquireContextW(&prov, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET));
  return true;
}

#undef CHECK
