#include "platform/windows/store_windows.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/wipe.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

constexpr DWORD kAcquireSilently =
    CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_CACHE_FLAG;  // 0x20041
constexpr DWORD kAcquire = CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_CACHE_FLAG;       // 0x20001

std::string hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(v));
  return buf;
}

bool wrongPin(std::int64_t code) { return static_cast<DWORD>(code) == static_cast<DWORD>(SCARD_W_WRONG_CHV); }

// Whether the error or any it wraps carries a code that says so.
template <class Pred>
bool anyCode(const Error& e, Pred says) {
  for (const Error* at = &e; at; at = at->cause())
    if (says(at->code())) return true;
  return false;
}

using WideSecret = std::vector<char16_t, WipingAllocator<char16_t>>;

// The PIN as NCryptSetProperty takes it: UTF-16 with its NUL, in memory
// that is cleared when freed.
Result<WideSecret> widePin(std::string_view utf8) {
  WideSecret out;
  out.reserve(utf8.size() + 1);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > utf8.size()) return fail("the PIN is not UTF-8 text");
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return fail("the PIN is not UTF-8 text");
      c = (c << 6) | (next & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}

// A key as CryptAcquireCertificatePrivateKey hands it over. With
// CRYPT_ACQUIRE_CACHE_FLAG the system keeps it with the context: not ours.
struct Acquired {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD keySpec = 0;
};

Result<Acquired> acquire(WindowsStore::Api& api, PCCERT_CONTEXT ctx, DWORD flags) {
  Acquired out;
  BOOL mustFree = FALSE;
  if (!api.acquirePrivateKey(ctx, flags, nullptr, &out.key, &out.keySpec, &mustFree))
    return fail(winError("", ::GetLastError()));
  return out;
}

Error ncryptFailure(SECURITY_STATUS st) {
  const auto status = static_cast<DWORD>(st);
  return Error::system("NCryptSignHash: " + systemMessage(status) + " (0x" + hex(status) + ")", status);
}

// NCryptSignHash, asked for the size first. extraFlags: NCRYPT_SILENT_FLAG
// where nothing may ask.
Result<der::Bytes> ncryptSign(WindowsStore::Api& api, NCRYPT_KEY_HANDLE key, der::View digest, const PublicKey& pub,
                              DWORD extraFlags) {
  const bool rsa = pub.algorithm == oid::Rsa;
  // Valid through both calls of this signature.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  void* pad = rsa ? &padding : nullptr;
  const DWORD flags = (rsa ? BCRYPT_PAD_PKCS1 : 0) | extraFlags;
  auto* hash = const_cast<BYTE*>(digest.data());
  const auto hashLen = static_cast<DWORD>(digest.size());

  DWORD size = 0;
  if (const auto st = api.ncryptSignHash(key, pad, hash, hashLen, nullptr, 0, &size, flags); st != 0)
    return fail(ncryptFailure(st));
  if (auto sane = keys::checkReportedSize("NCryptSignHash", size); !sane) return fail(sane.error());
  der::Bytes sig(size);
  DWORD got = 0;
  if (const auto st = api.ncryptSignHash(key, pad, hash, hashLen, sig.data(), size, &got, flags); st != 0)
    return fail(ncryptFailure(st));
  if (got == 0) return fail("NCryptSignHash: the provider gave a signature of 0 bytes");
  if (got > size)
    return fail("NCryptSignHash: reported " + std::to_string(got) + " bytes for a buffer of " + std::to_string(size));
  sig.resize(got);
  if (pub.algorithm != oid::EcPublicKey) return sig;
  return keys::ecdsaDer(sig);
}

// A legacy provider: a hash object given the digest as its finished value.
Result<der::Bytes> capiSign(WindowsStore::Api& api, HCRYPTPROV prov, DWORD keySpec, der::View digest) {
  HCRYPTHASH hash = 0;
  if (!api.createHash(prov, CALG_SHA_256, 0, 0, &hash))
    return wrapped("CryptCreateHash", winError("", ::GetLastError()));
  struct Destroy {
    WindowsStore::Api& api;
    HCRYPTHASH h;
    ~Destroy() { api.destroyHash(h); }
  } destroy{api, hash};

  if (!api.setHashParam(hash, HP_HASHVAL, digest.data(), 0))
    return wrapped("CryptSetHashParam", winError("", ::GetLastError()));
  DWORD size = 0;
  if (!api.signHash(hash, keySpec, nullptr, 0, nullptr, &size))
    return wrapped("CryptSignHash", winError("", ::GetLastError()));
  if (auto sane = keys::checkReportedSize("CryptSignHash", size); !sane) return fail(sane.error());
  der::Bytes sig(size);
  DWORD got = size;
  if (!api.signHash(hash, keySpec, nullptr, 0, sig.data(), &got))
    return wrapped("CryptSignHash", winError("", ::GetLastError()));
  if (got > size)
    return fail("CryptSignHash: reported " + std::to_string(got) + " bytes for a buffer of " + std::to_string(size));
  sig.resize(got);
  // Least-significant byte first, whatever the key.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

// As Windows writes a GUID: {00112233-4455-6677-8899-AABBCCDDEEFF}.
std::string guidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool pinLocked(std::int64_t code) { return static_cast<DWORD>(code) == static_cast<DWORD>(SCARD_W_CHV_BLOCKED); }

// A store certificate's key: its own reference to the context, which it
// frees; each signature acquires the key again from the system's cache.
class StoreKey final : public Signer {
 public:
  StoreKey(std::shared_ptr<WindowsStore::Api> api, StorePins* pins, keys::PinPolicy* policy, Certificate c,
           PCCERT_CONTEXT context)
      : api_(std::move(api)), pins_(policy ? pins : nullptr), policy_(policy), cert_(std::move(c)), ctx_(context) {}
  ~StoreKey() override { api_->freeCertificate(ctx_); }
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;

  PublicKey Public() const override { return {cert_.publicKeyAlgorithm, cert_.publicKeyInfo}; }

  Result<der::Bytes> Sign(RandomSource&, der::View digest, Hash hash) override {
    if (auto only = keys::onlySha256(digest, hash); !only) return fail(only.error());
    auto sig = signOnce(digest);
    // The token was taken out and put back, or reset (with a PIN of ours
    // given, also: its login lost): the handle cached with the context is
    // the old token's. Let go and acquired again, its PIN given again, once
    // per failure.
    if (!sig && gone(sig.error()) && api_->setContextProperty(ctx_, CERT_KEY_CONTEXT_PROP_ID, 0, nullptr)) {
      pinGiven_ = false;
      sig = signOnce(digest);
    }
    return sig;
  }

 private:
  using Attempt = keys::PinPolicy::Attempt;

  bool gone(const Error& e) const {
    return anyCode(e, [](std::int64_t c) { return tokenWentAway(static_cast<DWORD>(c)); }) ||
           (pinGiven_ && anyCode(e, [](std::int64_t c) {
              return static_cast<DWORD>(c) == static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED);
            }));
  }

  // The card the key is on, as its smart card provider names it, so that a
  // PIN goes to no other card showing the same certificate; a provider that
  // names none (a soft key, a legacy provider) is known by the certificate.
  keys::PinToken token(const Acquired& key) const {
    if (key.keySpec == CERT_NCRYPT_KEY_SPEC) {
      GUID card{};
      DWORD got = 0;
      if (api_->ncryptGetProperty(key.key, NCRYPT_SMARTCARD_GUID_PROPERTY, reinterpret_cast<BYTE*>(&card),
                                  sizeof card, &got, 0) == 0 &&
          got == sizeof card)
        return {"card " + guidText(card), "the token"};
    }
    return {"certificate " + thumbprint(cert_), "the token"};
  }

  Result<der::Bytes> signOnce(der::View digest) {
    std::optional<UnattendedPin> pin, signPin;
    if (pins_ && !pinGiven_) {
      auto given = pins_->loginPin();
      if (!given) return fail(Error::wrap("the token's PIN", Error(kNeedsUser, given.error().message())));
      pin = std::move(*given);
    }
    if (pins_) {
      auto given = pins_->signPin();
      if (!given) return fail(Error::wrap("the key's signature PIN", Error(kNeedsUser, given.error().message())));
      signPin = std::move(*given);
    }
    // With a PIN of ours, nothing may ask: no dialogue at all.
    const bool silent = pin || signPin || pinGiven_;
    auto key = acquire(*api_, ctx_, silent ? kAcquireSilently : kAcquire);
    if (!key) return wrapped("the token's key", key.error());
    // Each PIN given is an attempt the policy holds open until the token's
    // answer is known: at once, or only at the signature.
    std::optional<Attempt> login, each;
    if (pin) {
      if (auto given = givePin(*key, *pin, login); !given) return fail(given.error());
      pinGiven_ = true;
    }
    // Given again before each signature, after the login's.
    if (signPin)
      if (auto given = givePin(*key, *signPin, each); !given) return fail(given.error());
    auto sig = key->keySpec == CERT_NCRYPT_KEY_SPEC
                   ? ncryptSign(*api_, key->key, digest, Public(), silent ? NCRYPT_SILENT_FLAG : 0)
                   : capiSign(*api_, key->key, key->keySpec, digest);
    if (sig) {
      if (login) login->taken();
      if (each) each->taken();
      return sig;
    }
    // A provider that takes a PIN at once and checks it only at the
    // signature refuses it there: the one given last.
    Attempt* last = each ? &*each : login ? &*login : nullptr;
    if (anyCode(sig.error(), wrongPin) && (pinGiven_ || signPin)) {
      pinGiven_ = false;
      // Given in an earlier call and taken then: asked of the policy again
      // at the next signature rather than held against it now.
      if (!last) return sig;
      const auto wrong = static_cast<DWORD>(SCARD_W_WRONG_CHV);
      return fail(last->refused(Error::system("the PIN for the token was wrong", wrong)));
    }
    if (last && anyCode(sig.error(), pinLocked)) {
      pinGiven_ = false;
      return fail(last->locked(Error::system("the token's PIN is locked", static_cast<DWORD>(SCARD_W_CHV_BLOCKED))));
    }
    return sig;
  }

  // Gives the token the PIN of its source when the policy lets it; the
  // attempt stays open in `into` when the token does not answer at once.
  Status givePin(const Acquired& key, const UnattendedPin& pin, std::optional<Attempt>& into) {
    auto attempt = policy_->begin(token(key), {}, pin.pin.view(), pin.source);
    if (!attempt) return fail(attempt.error());
    DWORD status = 0;
    std::string call;
    if (key.keySpec == CERT_NCRYPT_KEY_SPEC) {
      auto text = widePin(pin.pin.view());
      if (!text) return fail(Error(kNeedsUser, "the PIN in " + pin.source.where + ": " + text.error().message()));
      status = static_cast<DWORD>(api_->ncryptSetProperty(key.key, NCRYPT_PIN_PROPERTY,
                                                          reinterpret_cast<BYTE*>(text->data()),
                                                          static_cast<DWORD>(text->size() * sizeof(char16_t)), 0));
      call = "NCryptSetProperty(NCRYPT_PIN_PROPERTY)";
    } else {
      const bool exchange = key.keySpec == AT_KEYEXCHANGE;
      if (!api_->setProvParam(key.key, exchange ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN,
                              reinterpret_cast<const BYTE*>(pin.pin.c_str()), 0))
        status = ::GetLastError();
      call = exchange ? "CryptSetProvParam(PP_KEYEXCHANGE_PIN)" : "CryptSetProvParam(PP_SIGNATURE_PIN)";
    }
    if (wrongPin(status)) {
      pinGiven_ = false;
      return fail(attempt->refused(Error::system("the PIN for the token was wrong", status)));
    }
    if (pinLocked(status)) return fail(attempt->locked(Error::system("the token's PIN is locked", status)));
    if (tokenWentAway(status)) return fail(Error::system(call + ": 0x" + hex(status), status));
    // Taken, or a provider that takes no PIN this way (NTE_NOT_SUPPORTED,
    // NTE_BAD_TYPE; Wine's answers without a code): its key signs silently
    // or says at the signature that it needs the user.
    into = std::move(*attempt);
    return {};
  }

  std::shared_ptr<WindowsStore::Api> api_;
  StorePins* const pins_;
  keys::PinPolicy* const policy_;
  const Certificate cert_;
  const PCCERT_CONTEXT ctx_;
  bool pinGiven_ = false;  // to the key handle cached with the context
};

PCCERT_CONTEXT context(const keys::StoreCertificate& c) { return static_cast<PCCERT_CONTEXT>(c.ref); }

}  // namespace

std::string describeToken(const std::string& identity) {
  return identity.starts_with("card ") ? "the " + identity : "the token of " + identity;
}

bool tokenWentAway(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(SCARD_W_REMOVED_CARD):
    case static_cast<DWORD>(SCARD_W_RESET_CARD):
    case static_cast<DWORD>(SCARD_W_UNPOWERED_CARD):
    case static_cast<DWORD>(SCARD_E_NO_SMARTCARD):
    case static_cast<DWORD>(SCARD_E_READER_UNAVAILABLE):
    case static_cast<DWORD>(SCARD_E_NO_SERVICE):
    case static_cast<DWORD>(SCARD_E_SERVICE_STOPPED):
    case static_cast<DWORD>(NTE_DEVICE_NOT_READY):
    case static_cast<DWORD>(NTE_INVALID_HANDLE): return true;
    default: return false;
  }
}

Status WindowsStore::Api::bindSystem() {
  for (auto bound :
       {bind(crypt32, openSystemStore, "CertOpenSystemStoreW"), bind(crypt32, closeStore, "CertCloseStore"),
        bind(crypt32, enumCertificates, "CertEnumCertificatesInStore"),
        bind(crypt32, duplicateCertificate, "CertDuplicateCertificateContext"),
        bind(crypt32, freeCertificate, "CertFreeCertificateContext"),
        bind(crypt32, setContextProperty, "CertSetCertificateContextProperty"),
        bind(crypt32, acquirePrivateKey, "CryptAcquireCertificatePrivateKey"),
        bind(ncrypt, ncryptSetProperty, "NCryptSetProperty"), bind(ncrypt, ncryptGetProperty, "NCryptGetProperty"),
        bind(ncrypt, ncryptSignHash, "NCryptSignHash"),
        bind(advapi32, setProvParam, "CryptSetProvParam"), bind(advapi32, createHash, "CryptCreateHash"),
        bind(advapi32, setHashParam, "CryptSetHashParam"), bind(advapi32, signHash, "CryptSignHashW"),
        bind(advapi32, destroyHash, "CryptDestroyHash")})
    if (!bound) return bound;
  return {};
}

WindowsStore::WindowsStore() : api_(std::make_shared<Api>()) {}
WindowsStore::WindowsStore(std::shared_ptr<Api> api) : api_(std::move(api)), bound_(true) {}
WindowsStore::~WindowsStore() = default;

Status WindowsStore::walk(const std::function<void(const keys::StoreCertificate&)>& visit) {
  if (!bound_) {
    if (auto bound = api_->bindSystem(); !bound) return bound;
    bound_ = true;
  }
  HCERTSTORE store = api_->openSystemStore(0, L"MY");
  if (!store) return fail(winError("", ::GetLastError()));
  // The contexts a key holds keep the store's memory until they are freed.
  struct Close {
    Api& api;
    HCERTSTORE s;
    ~Close() { api.closeStore(s, 0); }
  } close{*api_, store};
  // Each step frees the context before it; a walk that fails part way ends
  // like one that is done.
  for (PCCERT_CONTEXT c = api_->enumCertificates(store, nullptr); c; c = api_->enumCertificates(store, c))
    visit({der::View(c->pbCertEncoded, c->cbCertEncoded), c});
  return {};
}

keys::KeyReach WindowsStore::reach(const keys::StoreCertificate& c) {
  const auto key = acquire(*api_, context(c), kAcquireSilently);
  if (key) return keys::KeyReach::Yes;
  return static_cast<DWORD>(key.error().code()) == static_cast<DWORD>(NTE_SILENT_CONTEXT) ? keys::KeyReach::NeedsUser
                                                                                          : keys::KeyReach::No;
}

std::unique_ptr<Signer> WindowsStore::signer(const keys::StoreCertificate& c, const Certificate& cert) {
  return std::make_unique<StoreKey>(api_, pins_, policy_, cert, api_->duplicateCertificate(context(c)));
}

}  // namespace velquor::windows
