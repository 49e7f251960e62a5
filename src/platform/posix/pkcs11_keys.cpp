// The tokens, their certificates and keys: each token's objects are listed
// with one find per class and each object's attributes read in one call,
// then matched in memory, so start-up costs one pass over the token however
// many certificates it holds.
#include <algorithm>
#include <cstring>

#include "core/x509.hpp"
#include "keys/curves.hpp"
#include "platform/posix/pkcs11_store_impl.hpp"

namespace velquor::posix {

using pkcs11::ckError;

CertKey certKey(const der::Bytes& certDer) {
  CertKey k;
  auto cert = parseCertificate(certDer);
  if (!cert) return k;
  k.info = cert->publicKeyInfo;
  der::Reader top(cert->publicKeyInfo);
  auto spki = top.read(der::tag::Sequence);
  if (!spki) return k;
  der::Reader r(spki->content);
  auto alg = r.read(der::tag::Sequence);
  auto bits = r.read(der::tag::BitString);
  if (!alg || !bits || bits->content.empty()) return k;
  const der::View key = bits->content.subspan(1);
  if (cert->publicKeyAlgorithm == oid::Rsa) {
    der::Reader kr(key);
    auto seq = kr.read(der::tag::Sequence);
    if (!seq) return k;
    der::Reader nr(seq->content);
    auto n = nr.read(der::tag::Integer);
    auto value = n ? der::unsignedInteger(n->content) : fail(Error("no modulus"));
    if (!value) return k;
    k.rsa = true;
    k.modulus.assign(value->begin(), value->end());
    k.signatureSize = k.modulus.size();
  } else if (cert->publicKeyAlgorithm == oid::EcPublicKey) {
    // Any curve: the point finds the key; a curve not named here leaves
    // the signature's size to the token.
    k.ec = true;
    k.point.assign(key.begin(), key.end());
    k.pointDer = der::encode(der::tag::OctetString, k.point);
    der::Reader ar(alg->content);
    (void)ar.read(der::tag::Oid);  // id-ecPublicKey, known from the key type; the curve follows
    auto curve = ar.read(der::tag::Oid);
    auto name = curve ? der::oidString(curve->content) : fail(Error("no curve"));
    if (!name) return k;
    if (const auto c = keys::curveFromOid(*name)) k.signatureSize = 2 * keys::curveBytes(*c);
  }
  return k;
}

namespace {

// Whether a key object holds the certificate's public key: as the whole
// SubjectPublicKeyInfo, the RSA modulus, or the EC point (CKA_EC_POINT is
// the point's DER OCTET STRING; some tokens keep it bare).
bool holdsKeyOf(const Pkcs11Store::Impl::KeyObject& k, const CertKey& pub) {
  if (!k.info.empty() && k.info == pub.info) return true;
  if (pub.rsa && !k.modulus.empty() && k.modulus == pub.modulus) return true;
  return pub.ec && !k.point.empty() && (k.point == pub.pointDer || k.point == pub.point);
}

template <class T>
T number(const std::optional<der::Bytes>& v) {
  T out{};
  if (v && v->size() == sizeof(T)) std::memcpy(&out, v->data(), sizeof(T));
  return out;
}

}  // namespace

Result<std::vector<KeyObject>> Pkcs11Store::Impl::readKeys(Token& t, CK_OBJECT_CLASS cls) {
  std::vector<KeyObject> into;
  auto found = module.findClass(t.session(), cls);
  if (!found) return fail(found.error());
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_ID, CKA_PUBLIC_KEY_INFO, CKA_MODULUS, CKA_EC_POINT,
                                                 CKA_ALWAYS_AUTHENTICATE};
  for (const CK_OBJECT_HANDLE o : *found) {
    auto a = module.attributes(t.session(), o, kTypes);
    if (!a && a.error().is(pkcs11::kOversized)) {
      passOver(t, a.error());
      continue;
    }
    if (!a) return fail(a.error());
    KeyObject& k = into.emplace_back();
    k.handle = o;
    if ((*a)[0]) k.id = std::move(*(*a)[0]);
    if ((*a)[1]) k.info = std::move(*(*a)[1]);
    if ((*a)[2]) {
      // Without leading zeros, as the certificate's modulus is kept.
      auto& m = *(*a)[2];
      std::size_t lead = 0;
      while (lead + 1 < m.size() && m[lead] == 0) ++lead;
      k.modulus.assign(m.begin() + static_cast<std::ptrdiff_t>(lead), m.end());
    }
    if ((*a)[3]) k.point = std::move(*(*a)[3]);
    k.alwaysAuthenticate = (*a)[4] && !(*a)[4]->empty() && (*(*a)[4])[0] != 0;
  }
  return into;
}

// The certificates of one token, and the keys it shows without login.
Status Pkcs11Store::Impl::readObjects(Token& t, std::vector<Entry*>& into) {
  auto certs = module.findClass(t.session(), CKO_CERTIFICATE);
  if (!certs) return fail(certs.error());
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CERTIFICATE_TYPE, CKA_VALUE, CKA_ID, CKA_CERTIFICATE_CATEGORY};
  for (const CK_OBJECT_HANDLE o : *certs) {
    auto a = module.attributes(t.session(), o, kTypes);
    if (!a && a.error().is(pkcs11::kOversized)) {
      passOver(t, a.error());
      continue;
    }
    if (!a) return fail(a.error());
    if (number<CK_CERTIFICATE_TYPE>((*a)[0]) != CKC_X_509 || !(*a)[1]) continue;
    Entry& e = entries.emplace_back();
    e.der = std::move(*(*a)[1]);
    if ((*a)[2]) e.id = std::move(*(*a)[2]);
    e.category = number<CK_ULONG>((*a)[3]);
    e.token = &t;
    e.pub = certKey(e.der);
    into.push_back(&e);
  }
  auto pubs = readKeys(t, CKO_PUBLIC_KEY);
  if (!pubs) return fail(pubs.error());
  auto privs = readKeys(t, CKO_PRIVATE_KEY);
  if (!privs) return fail(privs.error());
  t.showed(std::move(*pubs));
  t.showedPrivate(std::move(*privs));
  return {};
}

// Walks that found the same tokens as the one before are quiet; after
// enough of them, and not more often than the floor, the module is started
// again, so that one that reads its tokens only at its start shows a new
// one. Never while a key of it is in use.
void Pkcs11Store::Impl::restartIfQuiet() {
  if (quietWalks < quietWalksBeforeRestart) return;
  if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.held(); })) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - startedAt < restartFloor) return;
  tokens.clear();  // their sessions closed before the module goes
  startedAt = now;
  quietWalks = 0;
  (void)module.reinitialize();  // failing, the walk finds nothing and the next turn tries again
}

// Every token present, in slot order; a token that fails is passed over. A
// service waiting for its token walks every turn, for months: the same token
// in the same slot keeps its session (and what it knows of its PIN), and what
// an earlier walk found goes, unless a key holds it, so the sessions and the
// memory stay as they are however long it waits.
void Pkcs11Store::Impl::walkTokens() {
  walk.clear();
  entries.remove_if([](const Entry& e) { return !e.held(); });
  restartIfQuiet();
  std::vector<std::string> seen;
  std::vector<const Token*> present;
  auto list = module.slots();
  for (const CK_SLOT_ID slot : list ? *list : std::vector<CK_SLOT_ID>{}) {
    auto info = module.tokenInfo(slot);
    if (!info) continue;
    const std::string identity = pkcs11::identity(*info);
    seen.push_back(std::to_string(slot) + " " + identity);
    auto known = std::find_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.is(slot, identity); });
    Token& t = known != tokens.end() ? *known : tokens.emplace_back(slot, *info);
    t.saw(*info);
    present.push_back(&t);
    std::vector<Entry*> found;
    bool read = false;
    // A kept session may have ended with a removal the walk did not see: one
    // new session then.
    for (int round = 0; round < 2 && !read; ++round) {
      if (round > 0 || !t.hasSession()) {
        lost(t);
        auto session = module.openSession(slot);
        if (!session) break;
        t.use(std::move(*session));
      }
      found.clear();
      read = static_cast<bool>(readObjects(t, found));
      if (!read) entries.remove_if([&t](const Entry& e) { return e.token == &t && !e.held(); });
    }
    if (read) walk.insert(walk.end(), found.begin(), found.end());
  }
  tokens.remove_if([&](const Token& t) {
    return std::find(present.begin(), present.end(), &t) == present.end() &&
           std::none_of(entries.begin(), entries.end(), [&t](const Entry& e) { return e.token == &t; });
  });
  quietWalks = seen == lastSeen ? quietWalks + 1 : 0;
  lastSeen = std::move(seen);
}

// The private key of the certificate: by its CKA_ID, else by its public
// key (directly, or through a public-key object and that object's ID).
Result<std::optional<CK_OBJECT_HANDLE>> Pkcs11Store::Impl::privateKey(Entry& e) {
  Token& t = *e.token;
  if (!t.privateKeysKnown()) {
    auto read = readKeys(t, CKO_PRIVATE_KEY);
    if (!read) return fail(read.error());
    t.showedPrivate(std::move(*read));
  }
  const auto& privs = t.privateKeys();
  const auto& pubs = t.publicKeys();
  const auto withId = [&privs](const der::Bytes& id) -> const KeyObject* {
    for (const auto& k : privs)
      if (k.id == id) return &k;
    return nullptr;
  };
  const KeyObject* key = e.id.empty() ? nullptr : withId(e.id);
  for (std::size_t i = 0; !key && i < privs.size(); ++i)
    if (holdsKeyOf(privs[i], e.pub)) key = &privs[i];
  for (std::size_t i = 0; !key && i < pubs.size(); ++i)
    if (holdsKeyOf(pubs[i], e.pub) && !pubs[i].id.empty()) key = withId(pubs[i].id);
  if (!key) return std::optional<CK_OBJECT_HANDLE>();
  e.alwaysAuthenticate = key->alwaysAuthenticate;
  return std::optional(key->handle);
}

// Before login: does the token show a sign that the key is there?
bool Pkcs11Store::Impl::keyBehindLogin(const Entry& e) const {
  if (e.category == 1) return true;  // the token user's own certificate
  for (const auto& k : e.token->publicKeys())
    if ((!e.id.empty() && k.id == e.id) || holdsKeyOf(k, e.pub)) return true;
  return false;
}

// An object the program will not read, said once per token and object.
void Pkcs11Store::Impl::passOver(Token& t, const Error& why) {
  const std::string line = name(t) + ": " + why.message();
  for (const auto& said : passedOver)
    if (said == line) return;
  passedOver.push_back(line);
  if (log) log->warn("passed over an object on the token", {{"err", Error(line)}});
}

// The token is gone: its session with it, and what was found through it.
void Pkcs11Store::Impl::lost(Token& t) {
  t.lost();
  for (auto& e : entries)
    if (e.token == &t) {
      e.key = CK_INVALID_HANDLE;
      e.signStarted = false;
    }
}

// Finds the token again by the certificate, in whatever slot it now is.
Status Pkcs11Store::Impl::reconnect(Entry& e) {
  Token& t = *e.token;
  auto list = module.slots();
  if (!list) return fail(list.error());
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  for (const CK_SLOT_ID slot : *list) {
    auto session = module.openSession(slot);
    if (!session) continue;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_VALUE, e.der.data(), static_cast<CK_ULONG>(e.der.size())}};
    auto found = module.find(*session, tmpl);
    if (found && !found->empty()) {
      t.foundAt(slot, std::move(*session));
      // A token that will not say what it is cannot be told from another.
      if (auto info = module.tokenInfo(slot))
        t.saw(*info);
      else
        t.unidentified();
      // The objects may have new handles now.
      auto pubs = readKeys(t, CKO_PUBLIC_KEY);
      if (!pubs) return fail(pubs.error());
      t.showed(std::move(*pubs));
      return {};
    }
  }
  return fail(Error::system(name(t) + " is missing: plug it in", CKR_TOKEN_NOT_PRESENT));
}

}  // namespace velquor::posix
