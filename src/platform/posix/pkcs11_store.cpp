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
  const CK_RV rv = pkcs11::rvOf(module.signInit(e.token->session(), e.pub.rsa ? CKM_RSA_PKCS : CKM_ECDSA, e.key));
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
  const der::View zeros(data, e.pub.rsa ? sizeof data : 32);
  CK_RV rv = pkcs11::rvOf(module.sign(t.session(), zeros, sig.data(), &len));
  if (rv == CKR_BUFFER_TOO_SMALL && len <= pkcs11::Module::kMaxAttributeBytes) {
    sig.resize(len);
    rv = pkcs11::rvOf(module.sign(t.session(), zeros, sig.data(), &len));
  }
  if (rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) return;
  auto fresh = module.openSession(t.slot());
  if (!fresh) return;
  t.use(std::move(*fresh));
}

// What went wrong, in words first, then the call and the code's name.
Error Pkcs11Store::Impl::failed(Entry& e, const char* call, CK_RV rv) {
  if (pkcs11::gone(rv)) lost(*e.token);
  if (pkcs11::serviceLost(rv)) e.token->serviceLost();
  return Error::system(inWords(rv, name(*e.token)) + " (" + call + ": " + pkcs11::rvName(rv) + ")",
                       static_cast<std::int64_t>(rv));
}

// The token found afresh after its service or the card went through
// something the session did not see: the slots asked for again (OpenSC then
// rescans its readers), the old login ended, a new session. Should the last
// recovery not have helped, the module is started again first; so a module
// that stays broken costs one re-initialisation per signature tried.
Status Pkcs11Store::Impl::recover(Entry& e) {
  Token& t = *e.token;
  if (t.recover()) {
    for (auto& other : tokens) lost(other);
    if (auto again = module.reinitialize(); !again) return again;
  } else if (t.hasSession()) {
    // A reset card still reads as logged in here, and C_Login then says so.
    module.logout(t.session());
    lost(t);
  }
  return reconnect(e);
}

// Whether the key is there, from what the token shows without a login.
keys::KeyReach Pkcs11Store::Impl::reach(Entry& e) {
  Token& t = *e.token;
  if (!t.hasSession()) return keys::KeyReach::No;
  auto session = module.sessionInfo(t.session());
  if (!session) {
    if (pkcs11::gone(static_cast<CK_RV>(session.error().code()))) lost(t);
    return keys::KeyReach::No;
  }
  const bool loggedIn = session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS;
  auto key = privateKey(e);
  if (!key) return keys::KeyReach::No;
  if (*key) return keys::KeyReach::Yes;
  if (t.loginRequired() && !loggedIn && keyBehindLogin(e)) return keys::KeyReach::NeedsUser;
  return keys::KeyReach::No;
}

// Before each signature: the token found again if it went away or its
// service was lost, logged in, and the key found.
Status Pkcs11Store::Impl::ready(Entry& e) {
  Token& t = *e.token;
  if (t.suspect())
    if (auto back = recover(e); !back) return back;
  if (!t.hasSession())
    if (auto back = reconnect(e); !back) return back;
  auto session = module.sessionInfo(t.session());
  if (!session && pkcs11::gone(static_cast<CK_RV>(session.error().code()))) {
    lost(t);
    if (auto back = reconnect(e); !back) return back;
    session = module.sessionInfo(t.session());
  } else if (!session && pkcs11::serviceLost(static_cast<CK_RV>(session.error().code()))) {
    t.serviceLost();
    if (auto back = recover(e); !back) return back;
    session = module.sessionInfo(t.session());
  }
  if (!session) return fail(session.error());
  const bool loggedIn = session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS;

  if (t.loginRequired() && !loggedIn) {
    if (auto in = login(e, CKU_USER); !in) return in;
    e.key = CK_INVALID_HANDLE;
    e.signStarted = false;
  }
  if (e.key == CK_INVALID_HANDLE) {
    auto key = privateKey(e);
    if (!key) return fail(key.error());
    if (!*key) return fail(name(t) + " holds no private key for this certificate");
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
      return again;
    }
  }
  return {};
}

// C_SignInit, after finding the key again if its handle went stale (the
// token was re-initialised or reconnected), or after ending an operation
// left open.
CK_RV Pkcs11Store::Impl::beginSign(Entry& e) {
  CK_RV rv = startSign(e);
  if (pkcs11::staleHandle(rv)) {
    e.key = CK_INVALID_HANDLE;
    e.token->objectsChanged();
    auto pubs = readKeys(*e.token, CKO_PUBLIC_KEY);
    if (!pubs) return rv;
    e.token->showed(std::move(*pubs));
    auto key = privateKey(e);
    if (!key || !*key) return rv;
    e.key = **key;
    rv = startSign(e);
  } else if (rv == CKR_OPERATION_ACTIVE) {
    endOperation(e);
    rv = startSign(e);
  }
  return rv;
}

// RSA: PKCS#1 v1.5 over the SHA-256 DigestInfo; ECDSA: the digest, with r
// and s in DER.
Result<der::Bytes> Pkcs11Store::Impl::sign(Entry& e, der::View digest) {
  std::uint8_t data[sizeof kSha256DigestInfo + 32];
  std::size_t n = 0;
  if (e.pub.rsa) {
    std::memcpy(data, kSha256DigestInfo, sizeof kSha256DigestInfo);
    n = sizeof kSha256DigestInfo;
  }
  std::memcpy(data + n, digest.data(), digest.size());
  n += digest.size();

  if (!e.signStarted)
    if (const CK_RV rv = beginSign(e); rv != CKR_OK) return fail(failed(e, "C_SignInit", rv));
  // The size is the key's, known from the certificate: no call to the token.
  std::size_t size = e.pub.signatureSize;
  if (size == 0) {
    // A curve the certificate does not size: the token says how long its
    // signature is, and the operation stays open for the second call.
    CK_ULONG len = 0;
    if (const CK_RV rv = pkcs11::rvOf(module.sign(e.token->session(), {data, n}, nullptr, &len)); rv != CKR_OK) {
      Error why = failed(e, "C_Sign", rv);
      endOperation(e);
      return fail(std::move(why));
    }
    size = len;
  }
  if (auto sane = keys::checkReportedSize("C_Sign", size); !sane) return fail(sane.error());
  der::Bytes sig(size);
  CK_ULONG len = size;
  const CK_RV rv = pkcs11::rvOf(module.sign(e.token->session(), {data, n}, sig.data(), &len));
  e.signStarted = false;
  if (rv != CKR_OK) return fail(failed(e, "C_Sign", rv));
  e.token->signedAgain();
  if (len == 0) return fail("C_Sign: the token gave a signature of 0 bytes");
  if (len > size)
    return fail("C_Sign: reported " + std::to_string(len) + " bytes for a buffer of " + std::to_string(size));
  sig.resize(len);
  if (e.pub.ec) return keys::ecdsaDer(sig);
  return sig;
}

namespace {

// A certificate's key on its token.
class Pkcs11Key final : public Signer {
 public:
  Pkcs11Key(Pkcs11Store::Impl& store, Pkcs11Store::Impl::Entry& e, PublicKey pub)
      : store_(store), entry_(e), hold_(e.keys), pub_(std::move(pub)) {}
  PublicKey Public() const override { return pub_; }
  Result<der::Bytes> Sign(RandomSource&, der::View digest, Hash hash) override {
    if (auto only = keys::onlySha256(digest, hash); !only) return fail(only.error());
    if (auto ready = store_.ready(entry_); !ready) return wrapped("the token's key", ready.error());
    return store_.sign(entry_, digest);
  }

 private:
  Pkcs11Store::Impl& store_;
  Pkcs11Store::Impl::Entry& entry_;
  std::shared_ptr<const bool> hold_;  // the walks leave the entry be while this lives
  const PublicKey pub_;
};

}  // namespace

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

Status Pkcs11Store::walk(const std::function<void(const keys::StoreCertificate&)>& visit) {
  if (auto loaded = impl_->module.load(); !loaded) return loaded;
  impl_->walkTokens();
  for (Impl::Entry* e : impl_->walk) visit({e->der, e});
  return {};
}

keys::KeyReach Pkcs11Store::reach(const keys::StoreCertificate& c) { return impl_->reach(Impl::entry(c)); }

std::unique_ptr<Signer> Pkcs11Store::signer(const keys::StoreCertificate& c, const Certificate& cert) {
  return std::make_unique<Pkcs11Key>(*impl_, Impl::entry(c), PublicKey{cert.publicKeyAlgorithm, cert.publicKeyInfo});
}

void Pkcs11Store::setLogger(Logger* log) {
  impl_->log = log;
  impl_->pins.setLogger(log);
}

void Pkcs11Store::restartQuietModule(int walks, std::chrono::milliseconds floor) {
  impl_->quietWalksBeforeRestart = walks;
  impl_->restartFloor = floor;
}

}  // namespace velquor::posix
