/*
 * Turns a secret into text that can be stored, and back again, by way of DPAPI. protect encrypts,
 * encodes the blob as base64 and puts kPrefix in front; unprotect undoes these steps in reverse
 * order. Both look up their crypt32 function first and give a failed lookup back as an error.
 */
#include "platform/windows/secrets_windows.hpp"

#include <windows.h>
#include <wincrypt.h>

#include "core/base64.hpp"
#include "core/wipe.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {

// Looks at the prefix alone: a damaged value still counts as protected and fails later, in
// unprotect.
bool DpapiSecrets::isProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

Result<std::string> DpapiSecrets::protect(std::string_view secret) {
  auto protectData = crypt32_.function<decltype(::CryptProtectData)>("CryptProtectData");
  if (!protectData) return fail(protectData.error());
  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB out{};
  if (!(*protectData)(&in, L"velquor-signer", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(winError("CryptProtectData", ::GetLastError()));
  std::string text = std::string(kPrefix) + base64::encode({out.pbData, out.cbData});
  ::LocalFree(out.pbData);
  return text;
}

Result<std::string> DpapiSecrets::unprotect(std::string_view stored) {
  auto unprotectData = crypt32_.function<decltype(::CryptUnprotectData)>("CryptUnprotectData");
  if (!unprotectData) return fail(unprotectData.error());
  if (!isProtected(stored)) return fail("not a protected value");
  auto blob = base64::decode(stored.substr(kPrefix.size()));
  if (!blob) return fail("a protected value that is not base64");
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  DATA_BLOB out{};
  if (!(*unprotectData)(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(winError("CryptUnprotectData", ::GetLastError()));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The buffer DPAPI allocated holds the plaintext, and LocalFree does not clear it.
  wipe(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace velquor::windows
