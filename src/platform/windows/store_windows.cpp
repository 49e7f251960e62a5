#include "platform/windows/store_windows.hpp"

#include <cstdio>
#include <string>

// windows.h first: wincrypt.h and ncrypt.h build on it.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

static_assert(sizeof(keys::Pkcs1PaddingInfo) == sizeof(BCRYPT_PKCS1_PADDING_INFO));
static_assert(sizeof(wchar_t) == sizeof(char16_t));

PCCERT_CONTEXT context(const keys::CertContext* c) { return reinterpret_cast<PCCERT_CONTEXT>(c); }
const keys::CertContext* ours(PCCERT_CONTEXT c) { return reinterpret_cast<const keys::CertContext*>(c); }

// A status for a function that could not be found, in the sign call's form.
constexpr std::uint32_t kNoFunction = 0x8007007F;  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)

}  // namespace

WindowsStore::WindowsStore() = default;
// The store, the contexts and the cached keys stay open until the process ends.
WindowsStore::~WindowsStore() = default;

Result<keys::Handle> WindowsStore::openSystemStore(const char16_t* name) {
  auto open = crypt32_.function<decltype(::CertOpenSystemStoreW)>("CertOpenSystemStoreW");
  if (!open) return unexpected<Error>(open.error());
  HCERTSTORE store = (*open)(0, reinterpret_cast<const wchar_t*>(name));
  if (!store) return fail(winError("", ::GetLastError()));
  return reinterpret_cast<keys::Handle>(store);
}

const keys::CertContext* WindowsStore::enumCertificates(keys::Handle store, const keys::CertContext* prev) {
  auto next = crypt32_.function<decltype(::CertEnumCertificatesInStore)>("CertEnumCertificatesInStore");
  if (!next) return nullptr;
  return ours((*next)(reinterpret_cast<HCERTSTORE>(store), context(prev)));
}

der::View WindowsStore::encoded(const keys::CertContext* c) {
  return {context(c)->pbCertEncoded, context(c)->cbCertEncoded};
}

const keys::CertContext* WindowsStore::duplicateCertificate(const keys::CertContext* c) {
  auto dup = crypt32_.function<decltype(::CertDuplicateCertificateContext)>("CertDuplicateCertificateContext");
  if (!dup) return c;  // crypt32 gave this context, so the call is there
  return ours((*dup)(context(c)));
}

Result<keys::AcquiredKey> WindowsStore::acquirePrivateKey(const keys::CertContext* c, std::uint32_t flags) {
  auto acquire =
      crypt32_.function<decltype(::CryptAcquireCertificatePrivateKey)>("CryptAcquireCertificatePrivateKey");
  if (!acquire) return unexpected<Error>(acquire.error());
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD keySpec = 0;
  BOOL mustFree = FALSE;
  if (!(*acquire)(context(c), flags, nullptr, &key, &keySpec, &mustFree)) return fail(winError("", ::GetLastError()));
  return keys::AcquiredKey{static_cast<keys::Handle>(key), keySpec, mustFree != FALSE};
}

std::string WindowsStore::signFailure(keys::Handle, std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(status));
  return "NCryptSignHash: " + systemMessage(status) + " (" + hex + ")";
}

std::uint32_t WindowsStore::ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                                           std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                                           std::uint32_t flags) {
  auto sign = ncrypt_.function<decltype(::NCryptSignHash)>("NCryptSignHash");
  if (!sign) return kNoFunction;
  DWORD got = 0;
  const SECURITY_STATUS st =
      (*sign)(static_cast<NCRYPT_KEY_HANDLE>(key), const_cast<keys::Pkcs1PaddingInfo*>(padding),
              const_cast<BYTE*>(digest.data()), static_cast<DWORD>(digest.size()), out, outLen, &got, flags);
  *resultLen = got;
  return static_cast<std::uint32_t>(st);
}

Result<keys::Handle> WindowsStore::cryptCreateHash(keys::Handle prov, std::uint32_t alg, keys::Handle key,
                                                   std::uint32_t flags) {
  auto create = advapi32_.function<decltype(::CryptCreateHash)>("CryptCreateHash");
  if (!create) return unexpected<Error>(create.error());
  HCRYPTHASH hash = 0;
  if (!(*create)(static_cast<HCRYPTPROV>(prov), alg, static_cast<HCRYPTKEY>(key), flags, &hash))
    return fail(winError("", ::GetLastError()));
  return static_cast<keys::Handle>(hash);
}

Status WindowsStore::cryptSetHashParam(keys::Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) {
  auto set = advapi32_.function<decltype(::CryptSetHashParam)>("CryptSetHashParam");
  if (!set) return unexpected<Error>(set.error());
  if (!(*set)(static_cast<HCRYPTHASH>(hash), param, value.data(), flags)) return fail(winError("", ::GetLastError()));
  return {};
}

Status WindowsStore::cryptSignHash(keys::Handle hash, std::uint32_t keySpec, const char16_t* description,
                                   std::uint32_t flags, std::uint8_t* out, std::uint32_t* len) {
  auto sign = advapi32_.function<decltype(::CryptSignHashW)>("CryptSignHashW");
  if (!sign) return unexpected<Error>(sign.error());
  DWORD n = *len;
  const BOOL ok = (*sign)(static_cast<HCRYPTHASH>(hash), keySpec, reinterpret_cast<const wchar_t*>(description),
                          flags, out, &n);
  if (!ok) return fail(winError("", ::GetLastError()));
  *len = n;
  return {};
}

Status WindowsStore::dropCachedKey(const keys::CertContext* c) {
  auto set = crypt32_.function<decltype(::CertSetCertificateContextProperty)>("CertSetCertificateContextProperty");
  if (!set) return unexpected<Error>(set.error());
  if (!(*set)(context(c), CERT_KEY_CONTEXT_PROP_ID, 0, nullptr)) return fail(winError("", ::GetLastError()));
  return {};
}

std::uint32_t WindowsStore::ncryptSetPin(keys::Handle key, const char16_t* pin) {
  auto set = ncrypt_.function<decltype(::NCryptSetProperty)>("NCryptSetProperty");
  if (!set) return kNoFunction;
  const auto bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(pin) + 1) * sizeof(char16_t));
  return static_cast<std::uint32_t>((*set)(static_cast<NCRYPT_KEY_HANDLE>(key), NCRYPT_PIN_PROPERTY,
                                           reinterpret_cast<BYTE*>(const_cast<char16_t*>(pin)), bytes, 0));
}

Status WindowsStore::cryptSetPin(keys::Handle prov, std::uint32_t param, const char* pin) {
  auto set = advapi32_.function<decltype(::CryptSetProvParam)>("CryptSetProvParam");
  if (!set) return unexpected<Error>(set.error());
  if (!(*set)(static_cast<HCRYPTPROV>(prov), param, reinterpret_cast<const BYTE*>(pin), 0))
    return fail(winError("", ::GetLastError()));
  return {};
}

void WindowsStore::cryptDestroyHash(keys::Handle hash) {
  if (auto destroy = advapi32_.function<decltype(::CryptDestroyHash)>("CryptDestroyHash"))
    (*destroy)(static_cast<HCRYPTHASH>(hash));
}

}  // namespace velquor::windows
