#include "keys/store.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text.hpp"

namespace velquor::keys {
namespace {

constexpr std::uint32_t kAcquireSilently =
    kCryptAcquirePreferNcryptKeyFlag | kCryptAcquireSilentFlag | kCryptAcquireCacheFlag;  // 0x20041
constexpr std::uint32_t kAcquire = kCryptAcquirePreferNcryptKeyFlag | kCryptAcquireCacheFlag;  // 0x20001

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

const ErrorKind kNoCertificate{"no certificate"};

Status CertStore::dropCachedKey(const CertContext*) { return fail("this store caches no key handle"); }

bool tokenWentAway(std::int64_t code) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80100069:  // SCARD_W_REMOVED_CARD
    case 0x80100068:  // SCARD_W_RESET_CARD
    case 0x80100067:  // SCARD_W_UNPOWERED_CARD
    case 0x8010000C:  // SCARD_E_NO_SMARTCARD
    case 0x80100017:  // SCARD_E_READER_UNAVAILABLE
    case 0x8010001D:  // SCARD_E_NO_SERVICE
    case 0x8010001E:  // SCARD_E_SERVICE_STOPPED
    case 0x80090030:  // NTE_DEVICE_NOT_READY
    case 0x80090026:  // NTE_INVALID_HANDLE
      return true;
    default: return false;
  }
}

std::string CertStore::signFailure(Handle, std::uint32_t status) { return "NCryptSignHash: 0x" + hex(status); }
std::uint32_t CertStore::ncryptSetPin(Handle, const char16_t*) { return 0x80090029; }  // NTE_NOT_SUPPORTED
Status CertStore::cryptSetPin(Handle, std::uint32_t, const char*) {
  return fail(Error::system("this store takes no PIN", 0x80090029));
}

namespace {

using WideSecret = std::vector<char16_t, WipingAllocator<char16_t>>;

// The PIN as NCryptSetProperty takes it: UTF-16 with its NUL, in memory
// that is cleared when freed.
Result<WideSecret> wide(std::string_view utf8) {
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

bool wrongPin(std::int64_t code) { return static_cast<std::uint32_t>(code) == kScardWWrongChv; }

// Whether the error or any it wraps carries a code that says so.
template <class Pred>
bool anyCode(const Error& e, Pred says) {
  for (const Error* at = &e; at; at = at->cause())
    if (says(at->code())) return true;
  return false;
}

// The storeKey: the certificate and its context, which lives as long as the
// process; each signature acquires the key again from the system's cache.
class StoreKey final : public Signer {
 public:
  StoreKey(CertStore& store, Certificate c, const CertContext* context)
      : store_(store), cert(std::move(c)), ctx(context) {}

  PublicKey Public() const override { return {cert.publicKeyAlgorithm, cert.publicKeyInfo}; }

  Result<der::Bytes> Sign(RandomSource&, der::View digest, Hash hash) override {
    if (hash != Hash::Sha256 || digest.size() != 32) return fail("only SHA-256 digests are signed");
    auto sig = signOnce(digest);
    // The token was taken out and put back, or reset (with a PIN of ours
    // given, also: its login lost): the handle cached with the context is
    // the old token's. Let go and acquired again, its PIN given again, once
    // per failure.
    if (!sig && gone(sig.error()) && store_.dropCachedKey(ctx)) {
      pinGiven_ = false;
      sig = signOnce(digest);
    }
    return sig;
  }

 private:
  bool gone(const Error& e) const {
    return anyCode(e, tokenWentAway) ||
           (pinGiven_ && anyCode(e, [](std::int64_t c) { return c == kScardWCardNotAuthenticated; }));
  }

  Result<der::Bytes> signOnce(der::View digest) {
    StorePins* pins = store_.unattendedPins();
    std::optional<UnattendedPin> pin;
    if (pins && !pinGiven_) {
      auto given = pins->loginPin();
      if (!given) return fail(Error::wrap("the token's PIN", Error(kNeedsUser, given.error().message())));
      pin = std::move(*given);
    }
    // With a PIN of ours, nothing may ask: no dialogue at all.
    const bool silent = pin || pinGiven_;
    auto key = store_.acquirePrivateKey(ctx, silent ? kAcquireSilently : kAcquire);
    if (!key) return wrapped("the token's key", key.error());
    if (pin) {
      if (auto given = givePin(*key, *pin); !given) return unexpected<Error>(given.error());
    }
    auto sig = key->keySpec == kCertNcryptKeySpec
                   ? ncryptSign(store_, key->key, digest, Public(), silent ? kNcryptSilentFlag : 0)
                   : capiSign(store_, key->key, key->keySpec, digest);
    // A provider that takes the PIN at once and checks it only at the
    // signature refuses it there.
    if (!sig && pinGiven_ && anyCode(sig.error(), wrongPin)) return refusedPin();
    return sig;
  }

  // Gives the token the PIN of its source, unless the token refused that
  // very PIN before: a wrong PIN costs one try in all, whatever restarts.
  Status givePin(const AcquiredKey& key, const UnattendedPin& pin) {
    StorePins& pins = *store_.unattendedPins();
    const std::string token = thumbprint(cert);
    auto before = pins.refused(token, pin.identity);
    if (!before) return fail(Error(kNeedsUser, "the record of refused PINs: " + before.error().message()));
    if (*before)
      return fail(Error(kNeedsUser, "the PIN in " + pin.source +
                                        " was refused by the token before: it is not tried again; mend it and start "
                                        "velquor-signer again"));
    std::int64_t code = 0;
    std::string call;
    if (key.keySpec == kCertNcryptKeySpec) {
      auto text = wide(pin.pin.view());
      if (!text) return fail(Error(kNeedsUser, "the PIN in " + pin.source + ": " + text.error().message()));
      code = store_.ncryptSetPin(key.key, text->data());
      call = "NCryptSetProperty(NCRYPT_PIN_PROPERTY)";
    } else {
      const auto param = key.keySpec == kAtKeyExchange ? kPpKeyExchangePin : kPpSignaturePin;
      if (auto set = store_.cryptSetPin(key.key, param, pin.pin.c_str()); !set) code = set.error().code();
      call = key.keySpec == kAtKeyExchange ? "CryptSetProvParam(PP_KEYEXCHANGE_PIN)" : "CryptSetProvParam(PP_SIGNATURE_PIN)";
    }
    refusing_ = {pin.source, pin.identity};
    const auto status = static_cast<std::uint32_t>(code);
    if (wrongPin(status)) return refusedPin();
    if (status == kScardWChvBlocked)
      return fail(Error::system(kNeedsUser,
                                "the token's PIN is locked: nothing is sent from " + pin.source +
                                    "; have it unblocked, then start velquor-signer again",
                                code));
    if (tokenWentAway(status)) return fail(Error::system(call + ": 0x" + hex(status), code));
    // Taken, or a provider that takes no PIN this way (NTE_NOT_SUPPORTED,
    // NTE_BAD_TYPE; Wine's answers without a code): its key signs silently
    // or says at the signature that it needs the user.
    pinGiven_ = true;
    return {};
  }

  // The token refused the PIN of its source: remembered, so that no later
  // run sends it again, and the run ends for a person to mend it.
  unexpected<Error> refusedPin() {
    pinGiven_ = false;
    std::string kept;
    if (auto r = store_.unattendedPins()->remember(thumbprint(cert), refusing_.identity); !r)
      kept = " (it could not be remembered for the next start: " + r.error().message() + ")";
    return fail(Error::system(kNeedsUser,
                              "the token refused the PIN in " + refusing_.source +
                                  ": it is not tried again; mend it and start velquor-signer again" + kept,
                              kScardWWrongChv));
  }

  CertStore& store_;
  bool pinGiven_ = false;  // to the key handle cached with the context
  struct {
    std::string source, identity;
  } refusing_;  // the PIN given last, for its refusal

 public:
  const Certificate cert;
  const CertContext* const ctx;
};

std::string candidateList(const std::vector<std::unique_ptr<StoreKey>>& list) {
  std::string out;
  for (const auto& k : list) {
    if (!out.empty()) out += '\n';
    out += "  " + k->cert.commonName() + " (" + thumbprint(k->cert) + ")";
  }
  return out;
}

}  // namespace

bool matches(const Certificate& cert, std::string_view filter) {
  std::string want = text::toLower(text::trimSpace(filter));
  if (text::toLower(nameString(cert.subject)).find(want) != std::string::npos) return true;
  if (text::toLower(nameString(cert.issuer)).find(want) != std::string::npos) return true;
  std::erase(want, ' ');
  return want == thumbprint(cert);
}

bool hasKey(CertStore& store, const CertContext* ctx) {
  // The handle stays in the system's cache with the context; it is not ours.
  const auto key = store.acquirePrivateKey(ctx, kAcquireSilently);
  return key || key.error().code() == kNteSilentContext;
}

Result<KeyAndCertificate> fromStore(const std::string& filter, CertStore& store, LocalClock& clock) {
  auto opened = store.openSystemStore(u"MY");
  if (!opened) return wrapped("the certificate store", opened.error());

  // A walk that fails part way ends like one that is done.
  std::vector<std::unique_ptr<StoreKey>> candidates;
  for (const CertContext* ctx = store.enumCertificates(*opened, nullptr); ctx;
       ctx = store.enumCertificates(*opened, ctx)) {
    const der::View bytes = store.encoded(ctx);
    auto cert = parseCertificate(der::Bytes(bytes.begin(), bytes.end()));
    if (!cert) continue;
    if (clock.now().unixMillis > cert->notAfter * 1000) continue;
    if (!filter.empty() && !matches(*cert, filter)) continue;
    // One certificate seen twice (a token behind two modules) is one choice.
    if (std::any_of(candidates.begin(), candidates.end(), [&](const auto& k) { return k->cert.der == cert->der; }))
      continue;
    if (!hasKey(store, ctx)) continue;
    candidates.push_back(std::make_unique<StoreKey>(store, std::move(*cert), store.duplicateCertificate(ctx)));
  }

  if (candidates.size() >= 2) {
    const auto committed = [](const std::unique_ptr<StoreKey>& k) {
      return (k->cert.keyUsage & kKeyUsageContentCommitment) != 0;
    };
    if (std::count_if(candidates.begin(), candidates.end(), committed) == 1) {
      auto it = std::find_if(candidates.begin(), candidates.end(), committed);
      auto chosen = std::move(*it);
      candidates.clear();
      candidates.push_back(std::move(chosen));
    }
  }

  if (candidates.empty())
    return fail(Error(kNoCertificate,
                      "no certificate with a key in the certificate store: plug in the e-seal token and try again"));
  if (candidates.size() > 1)
    return fail("several certificates could sign; choose one with -cert:\n" + candidateList(candidates));
  Certificate cert = candidates.front()->cert;
  return KeyAndCertificate{std::move(candidates.front()), std::move(cert)};
}

Result<der::Bytes> ncryptSign(CertStore& store, Handle key, der::View digest, const PublicKey& pub,
                              std::uint32_t extraFlags) {
  const bool rsa = pub.algorithm == oid::Rsa;
  // Valid through both calls of this signature.
  const Pkcs1PaddingInfo padding{u"SHA256"};
  const Pkcs1PaddingInfo* pad = rsa ? &padding : nullptr;
  const std::uint32_t flags = (rsa ? kBcryptPadPkcs1 : 0) | extraFlags;

  std::uint32_t size = 0;
  if (const auto st = store.ncryptSignHash(key, pad, digest, nullptr, 0, &size, flags); st != 0)
    return fail(Error::system(store.signFailure(key, st), st));
  // A signature of no bytes is no signature: never post one.
  if (size == 0) return fail("NCryptSignHash: the provider reported a signature of 0 bytes");
  // The longest RSA signature is 2 KiB; a size far beyond it is not allocated.
  if (size > kMaxSignatureBytes)
    return fail("NCryptSignHash: the provider reported a signature of " + std::to_string(size) +
                " bytes, more than the " + std::to_string(kMaxSignatureBytes) + " taken");
  der::Bytes sig(size);
  std::uint32_t got = 0;
  if (const auto st = store.ncryptSignHash(key, pad, digest, sig.data(), size, &got, flags); st != 0)
    return fail(Error::system(store.signFailure(key, st), st));
  if (got == 0) return fail("NCryptSignHash: the provider gave a signature of 0 bytes");
  if (got > size)
    return fail("NCryptSignHash: reported " + std::to_string(got) + " bytes for a buffer of " + std::to_string(size));
  sig.resize(got);

  if (pub.algorithm != oid::EcPublicKey) return sig;
  // r then s, big-endian, of one fixed size each.
  const der::View all(sig);
  return der::encodeSignatureSequence(all.first(got / 2), all.subspan(got / 2));
}

Result<der::Bytes> capiSign(CertStore& store, Handle prov, std::uint32_t keySpec, der::View digest) {
  auto hash = store.cryptCreateHash(prov, kCalgSha256, 0, 0);
  if (!hash) return wrapped("CryptCreateHash", hash.error());
  struct Destroy {
    CertStore& store;
    Handle h;
    ~Destroy() { store.cryptDestroyHash(h); }
  } destroy{store, *hash};

  // The digest is taken as the finished hash value; nothing is hashed.
  if (auto set = store.cryptSetHashParam(*hash, kHpHashval, digest, 0); !set)
    return wrapped("CryptSetHashParam", set.error());
  std::uint32_t size = 0;
  if (auto sized = store.cryptSignHash(*hash, keySpec, nullptr, 0, nullptr, &size); !sized)
    return wrapped("CryptSignHash", sized.error());
  if (size == 0) return fail("CryptSignHash: the provider reported a signature of 0 bytes");
  der::Bytes sig(size);
  std::uint32_t got = size;
  if (auto signedOk = store.cryptSignHash(*hash, keySpec, nullptr, 0, sig.data(), &got); !signedOk)
    return wrapped("CryptSignHash", signedOk.error());
  if (got > size)
    return fail("CryptSignHash: reported " + std::to_string(got) + " bytes for a buffer of " + std::to_string(size));
  sig.resize(got);
  // Least-significant byte first, whatever the key.
  std::reverse(sig.begin(), sig.end());
  return sig;
}

}  // namespace velquor::keys
