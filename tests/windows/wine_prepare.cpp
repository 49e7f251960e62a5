// Readies a Wine prefix for the end-to-end tests of the Windows program:
//   wine_prepare.exe root CA.pem           trusts a test CA (CurrentUser Root)
//   wine_prepare.exe seal CONTAINER NAME   a store seal, its key in a legacy CSP
//   wine_prepare.exe load DLL              LoadLibraryW's own search, for a control
// Wine's certutil adds nothing, so the CA goes in through crypt32 itself.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "store_seal.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"root") {
    std::ifstream f(argv[2], std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string pem = s.str();
    BYTE der[8192];
    DWORD len = sizeof der;
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der, &len,
                                nullptr, nullptr)) {
      std::fprintf(stderr, "wine_prepare: not a PEM certificate\n");
      return 1;
    }
    HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
    const bool ok = root && ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, len,
                                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (root) ::CertCloseStore(root, 0);
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"load") return ::LoadLibraryW(argv[2]) ? 0 : 1;
  if (argc == 4 && std::wstring(argv[1]) == L"seal") return addSealToMyStore(argv[2], argv[3], true) ? 0 : 1;
  std::fprintf(stderr, "usage: wine_prepare.exe root CA.pem | seal CONTAINER NAME\n");
  return 2;
}
