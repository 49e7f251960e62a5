#pragma once
// A seal in the user's MY store with its key in a legacy CSP container: the
// one kind of store key Wine can back.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s failed: error %lu\n", #cond, ::GetLastError()); \
      return false;                                                                          \
    }                                                                                        \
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

#undef CHECK
