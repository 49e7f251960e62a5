// The store seam over PKCS#11, and signing: C_SignInit and C_Sign on the
// key found for the certificate, with every way a token may fail turned
// into a next step (find the token or the key again, end an operation left
// open) or into words for the user.
#include "platform/posix/pkcs11_store.hpp"

#include <unistd.h>

#include <cstring>

#include "platform/posix/pkcs11_store_impl.hpp"

namespace velquor::posix {
namespace {

using pkcs11::ckError;

// Statuses given back through the CNG-shaped sign call when the request
// itself is not one a token can serve.
constexpr std::uint32_t NTE_INVALID_PARAMETER = 0x80090027;
constexpr std::uint32_t NTE_NOT_SUPPORTED = 0x80090029;

// The DER of a SHA-256 DigestInfo up to the digest itself: CKM_RSA_PKCS
// pads whatever it is given, so the DigestInfo is ours to write.
constexpr std::uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// What a failed signature means to the user, before the code's name.
std::string inWords(CK_RV rv, const std::string& token) {
  if (pkcs11::gone(rv)) return token + " was removed: plug it in";
  switch (rv) {
    case CKR_USER_NOT_LOGGED_IN: return token + " is no longer logged in: the PIN is asked for again";
    case CKR_PIN_EXPIRED: return "the PIN of " + token + " has expired: change it with the token's own tool";
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID: return "the key on " + token + " is no longer where it was";
    case CKR_FUNCTION_CANCELED:
    case CKR_CANCEL: return "the signature was cancelled on " + token;
    case CKR_OPERATION_ACTIVE: return token + " is still busy with an earlier signature";
    case CKR_DEVICE_MEMORY:
    case CKR_HOST_MEMORY: return token + " ran out of memory";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID: return "the key on " + token + " may not make this kind of signature";
    case CKR_BUFFER_TOO_SMALL:
    case CKR_DATA_LEN_RANGE: return token + " gave a signature of a size its certificate does not allow";
    default: return token + " did not sign";
  }
}

}  // namespace

// C_SignInit with the mechanism for this key.
CK_RV Pkcs11Store::Impl::startSign(Entry& e) {
  CK_MECHANISM mech{e.pub.rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  const CK_RV rv = f()->C_SignInit(e.token->session, &mech, e.key);
  e.signStarted = rv == CKR_OK;
  return rv;
}

// Ends a signing operation that was started and not finished (its context
// login failed, was cancelled, or an earlier run of ours left it). A size
// query ends nothing; a C_Sign with data and a buffer ends it whatever it
// answers. Should the token still hold it, a fresh session replaces the old
// one, opened first so that the login stays.
void Pkcs11Store::Impl::endOperation(Entry& e) {
  Token& t = *e.token;
  e.signStarted = false;
  std::uint8_t data[sizeof kSha256DigestInfo + 32] = {};
  std::vector<std::uint8_t> sig(e.pub.signatureSize ? e.pub.signatureSize : 1024);
  CK_ULONG len = sig.size();
  CK_RV rv = f()->C_Sign(t.session, data, e.pub.rsa ? sizeof data : 32, sig.data(), &len);
  if (rv == CKR_BUFFER_TOO_SMALL && len <= pkcs11::Module::kMaxAttributeBytes) {
    sig.resize(len);
    rv = f()->C_Sign(t.session, data, e.pub.rsa ? sizeof data : 32, sig.data(), &len);
  }
  if (rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) return;
  auto fresh = module.openSession(t.slot);
  if (!fresh) return;
  f()->C_CloseSession(t.session);
  t.session = *fresh;
}

// Remembers what went wrong, in words, for the message; gives the code on.
std::uint32_t Pkcs11Store::Impl::failed(Entry& e, const char* call, CK_RV rv) {
  e.failure = inWords(rv, name(*e.token)) + " (" + call + ": " + pkcs11::rvName(rv) + ")";
  if (pkcs11::gone(rv)) lost(*e.token);
  if (pkcs11::serviceLost(rv)) e.token->suspect = true;
  return static_cast<std::uint32_t>(rv);
}

// The token found afresh after its service or the card went through
// something the session did not see: the slots asked for again (OpenSC then
// rescans its readers), the old login ended, a new session. Should the last
// recovery not have helped, the module is started again first; so a module
// that stays broken costs one re-initialisation per signature tried.
Status Pkcs11Store::Impl::recover(Entry& e) {
  Token& t = *e.token;
  t.suspect = false;
  if (t.recovered) {
    for (auto& other : tokens) lost(other);
    if (auto again = module.reinitialize(); !again) return again;
  } else if (t.session != CK_INVALID_HANDLE) {
    // A reset card still reads as logged in here, and C_Login then says so.
    f()->C_Logout(t.session);
    lost(t);
  }
  t.recovered = true;
  return reconnect(e);
}

Result<keys::AcquiredKey> Pkcs11Store::Impl::acquire(Entry& e, bool silent) {
  Token& t = *e.token;
  if (t.suspect && !silent)
    if (auto back = recover(e); !back) return unexpected<Error>(back.error());
  if (t.session == CK_INVALID_HANDLE) {
    if (silent) return fail(Error::system("the token is not present", CKR_TOKEN_NOT_PRESENT));
    if (auto back = reconnect(e); !back) return unexpected<Error>(back.error());
  }
  auto session = module.sessionInfo(t.session);
  if (!session && pkcs11::gone(static_cast<CK_RV>(session.error().code()))) {
    lost(t);
    if (silent) return unexpected<Error>(session.error());
    if (auto back = reconnect(e); !back) return unexpected<Error>(back.error());
    session = module.sessionInfo(t.session);
  } else if (!session && pkcs11::serviceLost(static_cast<CK_RV>(session.error().code())) && !silent) {
    t.suspect = true;
    if (auto back = recover(e); !back) return unexpected<Error>(back.error());
    session = module.sessionInfo(t.session);
  }
  if (!session) return unexpected<Error>(session.error());
  const bool loggedIn = session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS;
  const bool needsLogin = t.loginRequired && !loggedIn;

  if (silent) {
    auto key = privateKey(e);
    if (!key) return unexpected<Error>(key.error());
    if (*key) return keys::AcquiredKey{reinterpret_cast<keys::Handle>(&e), keys::kCertNcryptKeySpec, false};
    if (needsLogin && keyBehindLogin(e))
      return fail(Error::system("the key needs the token's PIN", keys::kNteSilentContext));
    return fail(Error::system("no private key for this certificate", keys::kNteNoKey));
  }

  if (needsLogin) {
    if (auto in = login(e, CKU_USER); !in) return unexpected<Error>(in.error());
    e.key = CK_INVALID_HANDLE;
    e.signStarted = false;
  }
  if (e.key == CK_INVALID_HANDLE) {
    auto key = privateKey(e);
    if (!key) return unexpected<Error>(key.error());
    if (!*key)
      return fail(Error::system(name(t) + " holds no private key for this certificate", keys::kNteNoKey));
    e.key = **key;
  }
  if (e.alwaysAuthenticate && !e.signStarted) {
    // This key wants the PIN again for each signature, right after C_SignInit.
    CK_RV rv = startSign(e);
    if (rv == CKR_OPERATION_ACTIVE) {
      endOperation(e);
      rv = startSign(e);
    }
    if (rv != CKR_OK) return fail(ckError("C_SignInit", rv));
    if (auto again = login(e, CKU_CONTEXT_SPECIFIC); !again) {
      endOperation(e);  // the operation the login was for
      return unexpected<Error>(again.error());
    }
  }
  return keys::AcquiredKey{reinterpret_cast<keys::Handle>(&e), keys::kCertNcryptKeySpec, false};
}

std::uint32_t Pkcs11Store::Impl::sign(Entry& e, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                                      std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                                      std::uint32_t flags) {
  e.failure.clear();
  if (e.key == CK_INVALID_HANDLE || e.token->session == CK_INVALID_HANDLE) return NTE_INVALID_PARAMETER;
  const bool pkcs1 = padding && (flags & keys::kBcryptPadPkcs1);
  if (pkcs1 != e.pub.rsa || (!pkcs1 && (padding || flags))) return NTE_INVALID_PARAMETER;
  if (pkcs1 && std::u16string_view(padding->alg) != u"SHA256") return NTE_NOT_SUPPORTED;
  if (!out && e.pub.signatureSize != 0) {
    // The size is the key's, known from the certificate: no call to the token.
    *resultLen = static_cast<std::uint32_t>(e.pub.signatureSize);
    return 0;
  }
  std::uint8_t data[sizeof kSha256DigestInfo + 64];
  std::size_t n = 0;
  if (pkcs1) {
    if (digest.size() != 32) return NTE_INVALID_PARAMETER;
    std::memcpy(data, kSha256DigestInfo, sizeof kSha256DigestInfo);
    n = sizeof kSha256DigestInfo;
  }
  if (digest.size() > 64) return NTE_INVALID_PARAMETER;
  std::memcpy(data + n, digest.data(), digest.size());
  n += digest.size();
  if (!e.signStarted) {
    CK_RV rv = startSign(e);
    if (pkcs11::staleHandle(rv)) {
      // The token was re-initialised or reconnected: find the key again, once.
      e.key = CK_INVALID_HANDLE;
      e.token->privateKeysRead = false;
      if (auto pubs = readKeys(*e.token, CKO_PUBLIC_KEY, e.token->publicKeys); !pubs) return failed(e, "C_SignInit", rv);
      auto key = privateKey(e);
      if (!key || !*key) return failed(e, "C_SignInit", rv);
      e.key = **key;
      rv = startSign(e);
    } else if (rv == CKR_OPERATION_ACTIVE) {
      endOperation(e);
      rv = startSign(e);
    }
    if (rv != CKR_OK) return failed(e, "C_SignInit", rv);
  }
  CK_ULONG len = out ? outLen : 0;
  const CK_RV rv = f()->C_Sign(e.token->session, data, n, out, &len);
  if (!out) {
    // A curve the certificate does not size: the token says how long its
    // signature is, and the operation stays open for the second call.
    if (rv != CKR_OK) {
      const std::uint32_t st = failed(e, "C_Sign", rv);
      endOperation(e);
      return st;
    }
    *resultLen = static_cast<std::uint32_t>(len);
    return 0;
  }
  e.signStarted = false;
  if (rv != CKR_OK) return failed(e, "C_Sign", rv);
  e.token->recovered = false;  // it signs again
  *resultLen = static_cast<std::uint32_t>(len);
  return 0;
}

Pkcs11Store::Pkcs11Store(std::string modulePath, Console& console, LineReader& input, UnattendedPins pins)
    : impl_(std::make_unique<Impl>(std::move(modulePath), console, input, std::move(pins))) {}
Pkcs11Store::~Pkcs11Store() = default;

namespace {

std::optional<std::string> namedOrCredential(Environment& env, const char* variable, const char* credential) {
  if (auto named = env.get(variable); named && !named->empty()) return named;
  if (auto dir = env.get("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) {
    std::string path = *dir + "/" + credential;
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pinFilePath(Environment& env) {
  return namedOrCredential(env, "VELQUOR_SIGNER_PIN_FILE", "velquor-signer.pin");
}

std::optional<std::string> signPinFilePath(Environment& env) {
  return namedOrCredential(env, "VELQUOR_SIGNER_SIGN_PIN_FILE", "velquor-signer.sign-pin");
}

Result<keys::Handle> Pkcs11Store::openSystemStore(const char16_t*) {
  if (auto loaded = impl_->module.load(); !loaded) return unexpected<Error>(loaded.error());
  return keys::Handle{1};
}

const keys::CertContext* Pkcs11Store::enumCertificates(keys::Handle, const keys::CertContext* prev) {
  std::size_t next = 0;
  if (!prev) {
    impl_->walkTokens();
  } else {
    const auto* e = Impl::entry(prev);
    while (next < impl_->walk.size() && impl_->walk[next] != e) ++next;
    ++next;
  }
  if (next >= impl_->walk.size()) return nullptr;
  return reinterpret_cast<const keys::CertContext*>(impl_->walk[next]);
}

der::View Pkcs11Store::encoded(const keys::CertContext* ctx) { return Impl::entry(ctx)->der; }

// Contexts live as long as the store, so a reference is the context itself.
const keys::CertContext* Pkcs11Store::duplicateCertificate(const keys::CertContext* ctx) { return ctx; }

Result<keys::AcquiredKey> Pkcs11Store::acquirePrivateKey(const keys::CertContext* ctx, std::uint32_t flags) {
  return impl_->acquire(*Impl::entry(ctx), (flags & keys::kCryptAcquireSilentFlag) != 0);
}

std::uint32_t Pkcs11Store::ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                                          std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                                          std::uint32_t flags) {
  return impl_->sign(*reinterpret_cast<Impl::Entry*>(key), padding, digest, out, outLen, resultLen, flags);
}

std::string Pkcs11Store::signFailure(keys::Handle key, std::uint32_t status) {
  const auto& e = *reinterpret_cast<const Impl::Entry*>(key);
  return e.failure.empty() ? CertStore::signFailure(key, status) : e.failure;
}

Result<keys::Handle> Pkcs11Store::cryptCreateHash(keys::Handle, std::uint32_t, keys::Handle, std::uint32_t) {
  return fail(Error::system("a PKCS#11 key has no legacy provider", NTE_NOT_SUPPORTED));
}
Status Pkcs11Store::cryptSetHashParam(keys::Handle, std::uint32_t, der::View, std::uint32_t) {
  return fail(Error::system("a PKCS#11 key has no legacy provider", NTE_NOT_SUPPORTED));
}
Status Pkcs11Store::cryptSignHash(keys::Handle, std::uint32_t, const char16_t*, std::uint32_t, std::uint8_t*,
                                  std::uint32_t*) {
  return fail(Error::system("a PKCS#11 key has no legacy provider", NTE_NOT_SUPPORTED));
}
void Pkcs11Store::cryptDestroyHash(keys::Handle) {}
void Pkcs11Store::setLogger(Logger* log) { impl_->log = log; }

}  // namespace velquor::posix
