#pragma once
// The key source of the user's certificate store: which certificate seals,
// and signing with its key through the store's key providers. The logic is
// portable; the store itself is a seam that mirrors the system calls it makes
// (crypt32, ncrypt and advapi32 on Windows; PKCS#11 tokens elsewhere).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/wipe.hpp"
#include "core/x509.hpp"
#include "keys/from_files.hpp"
#include "keys/signer.hpp"

namespace velquor::keys {

// The system's values that the calls take and give, named after the
// system's constants (CRYPT_ACQUIRE_CACHE_FLAG and so on), which are macros
// where the system's headers are included.
inline constexpr std::uint32_t kCryptAcquireCacheFlag = 0x1;
inline constexpr std::uint32_t kCryptAcquireSilentFlag = 0x40;
inline constexpr std::uint32_t kCryptAcquirePreferNcryptKeyFlag = 0x20000;
inline constexpr std::uint32_t kCertNcryptKeySpec = 0xFFFFFFFF;
inline constexpr std::int64_t kNteSilentContext = 0x80090022;
inline constexpr std::int64_t kNteNoKey = 0x8009000D;
inline constexpr std::uint32_t kCalgSha256 = 0x800C;
inline constexpr std::uint32_t kHpHashval = 2;
inline constexpr std::uint32_t kBcryptPadPkcs1 = 2;
inline constexpr std::uint32_t kMaxSignatureBytes = 64 << 10;
inline constexpr std::uint32_t kNcryptSilentFlag = 0x40;
inline constexpr std::uint32_t kAtKeyExchange = 1;
inline constexpr std::uint32_t kPpKeyExchangePin = 32;
inline constexpr std::uint32_t kPpSignaturePin = 33;
inline constexpr std::uint32_t kScardWWrongChv = 0x8010006B;
inline constexpr std::uint32_t kScardWChvBlocked = 0x8010006C;
inline constexpr std::uint32_t kScardWCardNotAuthenticated = 0x8010006F;
// What a provider answers once the token it held was taken out or reset:
// SCARD_W_REMOVED_CARD, SCARD_W_RESET_CARD, SCARD_W_UNPOWERED_CARD,
// SCARD_E_NO_SMARTCARD, SCARD_E_READER_UNAVAILABLE, SCARD_E_NO_SERVICE,
// SCARD_E_SERVICE_STOPPED, NTE_DEVICE_NOT_READY, NTE_INVALID_HANDLE.
bool tokenWentAway(std::int64_t code);

// A PIN given for a run with nobody at the desk: the Credential Manager's
// or a file's.
struct UnattendedPin {
  SecretText pin;        // UTF-8
  std::string source;    // in words, for messages: "the credential velquor-signer.pin"
  std::string identity;  // changes whenever the source is changed; no spaces
};

// Where a store key's PIN comes from when nobody can type it, and the memory
// of the ones a token refused (kept across runs, never the PIN itself).
class StorePins {
 public:
  virtual ~StorePins() = default;
  // None: the provider asks in its own dialogue, as without this.
  virtual Result<std::optional<UnattendedPin>> loginPin() = 0;
  // Whether this token refused the PIN of this identity; fails when the
  // record cannot be believed, since then nothing may be sent.
  virtual Result<bool> refused(const std::string& token, const std::string& identity) = 0;
  // Remembered for this run whatever happens; the error says why it could
  // not be kept for the next.
  virtual Status remember(const std::string& token, const std::string& identity) = 0;
};

// Laid out as the system's BCRYPT_PKCS1_PADDING_INFO.
struct Pkcs1PaddingInfo {
  const char16_t* alg;
};

using Handle = std::uintptr_t;

// A certificate context of the store; only the store looks inside.
struct CertContext;

struct AcquiredKey {
  Handle key = 0;  // NCRYPT_KEY_HANDLE, or HCRYPTPROV for a legacy provider
  std::uint32_t keySpec = 0;
  bool callerMustFree = false;
};

// Each call is the system call of the same name. Failures carry the system's
// message and its code (the last error, or the status).
class CertStore {
 public:
  virtual ~CertStore() = default;
  // CertOpenSystemStoreW(NULL, name).
  virtual Result<Handle> openSystemStore(const char16_t* name) = 0;
  // CertEnumCertificatesInStore: the context after prev (null: the first);
  // null at the end or when the walk fails. It releases prev.
  virtual const CertContext* enumCertificates(Handle store, const CertContext* prev) = 0;
  // The context's pbCertEncoded and cbCertEncoded.
  virtual der::View encoded(const CertContext* ctx) = 0;
  virtual const CertContext* duplicateCertificate(const CertContext* ctx) = 0;
  // CryptAcquireCertificatePrivateKey(ctx, flags, NULL, ...).
  virtual Result<AcquiredKey> acquirePrivateKey(const CertContext* ctx, std::uint32_t flags) = 0;
  // NCryptSignHash: the SECURITY_STATUS, 0 on success.
  virtual std::uint32_t ncryptSignHash(Handle key, const Pkcs1PaddingInfo* padding, der::View digest,
                                       std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                                       std::uint32_t flags) = 0;
  // What a failed NCryptSignHash on this key means, for the message: the
  // status as the system shows it. A store that knows more says it in words.
  virtual std::string signFailure(Handle key, std::uint32_t status);
  virtual Result<Handle> cryptCreateHash(Handle prov, std::uint32_t alg, Handle key, std::uint32_t flags) = 0;
  virtual Status cryptSetHashParam(Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) = 0;
  // CryptSignHashW(hash, keySpec, description, flags, out, len).
  virtual Status cryptSignHash(Handle hash, std::uint32_t keySpec, const char16_t* description, std::uint32_t flags,
                               std::uint8_t* out, std::uint32_t* len) = 0;
  virtual void cryptDestroyHash(Handle hash) = 0;
  // CertSetCertificateContextProperty(ctx, CERT_KEY_CONTEXT_PROP_ID, 0,
  // NULL): the key handle cached with the context is let go, so that the next
  // acquisition reaches the token that is there now. A store that keeps no
  // such handle refuses, and nothing is tried again.
  virtual Status dropCachedKey(const CertContext* ctx);
  // Where the store says what it passes over (an object it will not read).
  virtual void setLogger(Logger*) {}
  // The PINs for a run without a person, if the store's keys take them so.
  virtual StorePins* unattendedPins() { return nullptr; }
  // NCryptSetProperty(key, NCRYPT_PIN_PROPERTY, pin and its NUL, 0): the
  // SECURITY_STATUS.
  virtual std::uint32_t ncryptSetPin(Handle key, const char16_t* pin);
  // CryptSetProvParam(prov, param, pin, 0): PP_SIGNATURE_PIN or
  // PP_KEYEXCHANGE_PIN; the failure carries the last error.
  virtual Status cryptSetPin(Handle prov, std::uint32_t param, const char* pin);
};

// No certificate of the store could seal (the token not there yet).
extern const ErrorKind kNoCertificate;

// The one certificate of the store that can seal, and its key as the Signer.
Result<KeyAndCertificate> fromStore(const std::string& filter, CertStore& store, LocalClock& clock);

// Whether the certificate fits a non-empty -cert filter: part of either
// name's string form in any case, or its thumbprint.
bool matches(const Certificate& cert, std::string_view filter);

// Whether the system can reach the certificate's private key, asking no one.
bool hasKey(CertStore& store, const CertContext* ctx);

// The signing paths of a store key, by the key's interface.
// extraFlags: NCRYPT_SILENT_FLAG where nothing may ask.
Result<der::Bytes> ncryptSign(CertStore& store, Handle key, der::View digest, const PublicKey& pub,
                              std::uint32_t extraFlags = 0);
Result<der::Bytes> capiSign(CertStore& store, Handle prov, std::uint32_t keySpec, der::View digest);

}  // namespace velquor::keys
