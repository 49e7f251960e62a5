#include "platform/posix/pkcs11_store.hpp"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "core/wipe.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {
namespace {

// Statuses given back through the CNG-shaped sign call when the request
// itself is not one a token can serve.
constexpr std::uint32_t NTE_INVALID_PARAMETER = 0x80090027;
constexpr std::uint32_t NTE_NOT_SUPPORTED = 0x80090029;

// The DER of a SHA-256 DigestInfo up to the digest itself: CKM_RSA_PKCS
// pads whatever it is given, so the DigestInfo is ours to write.
constexpr std::uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

const char* rvName(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_OPERATION_ACTIVE: return "CKR_OPERATION_ACTIVE";
    case CKR_OPERATION_NOT_INITIALIZED: return "CKR_OPERATION_NOT_INITIALIZED";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_INVALID: return "CKR_PIN_INVALID";
    case CKR_PIN_LEN_RANGE: return "CKR_PIN_LEN_RANGE";
    case CKR_PIN_EXPIRED: return "CKR_PIN_EXPIRED";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
    case CKR_SESSION_COUNT: return "CKR_SESSION_COUNT";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_USER_TYPE_INVALID: return "CKR_USER_TYPE_INVALID";
    case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    default: return nullptr;
  }
}

// PKCS#11 has names for its codes, not messages: the name is the message.
Error ckError(const char* call, CK_RV rv) {
  const char* name = rvName(rv);
  char buf[32];
  if (!name) {
    std::snprintf(buf, sizeof buf, "CKR 0x%lx", static_cast<unsigned long>(rv));
    name = buf;
  }
  return Error::system(std::string(call) + ": " + name, static_cast<std::int64_t>(rv));
}

// The token or its session is gone: pulled out, or the reader lost.
bool gone(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_ERROR;
}

std::string label(const CK_TOKEN_INFO& info) {
  std::string_view l(reinterpret_cast<const char*>(info.label), sizeof info.label);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\0')) l.remove_suffix(1);
  return std::string(l);
}

// What the certificate says of its key: how to find it by its public half,
// and how long its signatures are.
struct CertKey {
  bool rsa = false, ec = false;
  der::Bytes info;     // SubjectPublicKeyInfo
  der::Bytes modulus;  // RSA, without leading zeros
  der::Bytes point;    // EC, the uncompressed point
  std::size_t signatureSize = 0;
};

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
    auto value = n ? der::unsignedInteger(n->content) : unexpected<Error>(Error("no modulus"));
    if (!value) return k;
    k.rsa = true;
    k.modulus.assign(value->begin(), value->end());
    k.signatureSize = k.modulus.size();
  } else if (cert->publicKeyAlgorithm == oid::EcPublicKey) {
    der::Reader ar(alg->content);
    (void)ar.read(der::tag::Oid);
    auto curve = ar.read(der::tag::Oid);
    auto name = curve ? der::oidString(curve->content) : unexpected<Error>(Error("no curve"));
    if (!name) return k;
    const std::pair<const char*, std::size_t> sizes[] = {{oid::P224, 28}, {oid::P256, 32}, {oid::P384, 48}, {oid::P521, 66}};
    for (const auto& [o, size] : sizes)
      if (*name == o) k.signatureSize = 2 * size;
    k.ec = k.signatureSize > 0;
    k.point.assign(key.begin(), key.end());
  }
  return k;
}

}  // namespace

struct Pkcs11Store::Impl {
  struct Token {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;  // one for the life of the token in its slot
    std::string label;
    bool loginRequired = false;
    bool filePinUsed = false;  // the PIN file serves one login per token per run
  };
  // What a certificate context of the store stands for.
  struct Entry {
    der::Bytes der;
    der::Bytes id;
    CK_ULONG category = 0;  // 1: the token user's own, whose key is on the token
    Token* token = nullptr;
    CertKey pub;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;  // found once, reused for every signature
    bool alwaysAuthenticate = false;
    bool signStarted = false;  // C_SignInit done (and the context login) for the next C_Sign
  };

  std::string path;
  Console& console;
  LineReader& input;
  std::optional<std::string> pinFile;
  void* library = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool initialised = false;
  std::deque<Token> tokens;
  std::deque<Entry> entries;  // stable addresses: contexts point into it
  std::vector<Entry*> walk;

  Impl(std::string p, Console& c, LineReader& in, std::optional<std::string> pin)
      : path(std::move(p)), console(c), input(in), pinFile(std::move(pin)) {}
  ~Impl() {
    // Closing the last session logs the token out.
    for (const auto& t : tokens)
      if (t.session != CK_INVALID_HANDLE) f->C_CloseSession(t.session);
    if (initialised) f->C_Finalize(nullptr);
    if (library) ::dlclose(library);
  }

  static Entry* entry(const keys::CertContext* ctx) {
    return const_cast<Entry*>(reinterpret_cast<const Entry*>(ctx));
  }

  Status load() {
    if (initialised) return {};
    if (!library) {
      library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library) {
        const char* why = ::dlerror();
        return fail(Error::system("dlopen " + path + ": " + (why ? why : "cannot load"), 0));
      }
      using GetList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
      auto get = reinterpret_cast<GetList>(::dlsym(library, "C_GetFunctionList"));
      if (!get) return fail(Error::system(path + ": no C_GetFunctionList: not a PKCS#11 module", 0));
      if (const CK_RV rv = get(&f); rv != CKR_OK || !f) return fail(ckError("C_GetFunctionList", rv));
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return fail(ckError("C_Initialize", rv));
    initialised = rv == CKR_OK;  // finalised by whoever initialised it
    return {};
  }

  Result<std::vector<CK_SLOT_ID>> slots() {
    CK_ULONG n = 0;
    if (const CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return fail(ckError("C_GetSlotList", rv));
    std::vector<CK_SLOT_ID> list(n);
    if (n == 0) return list;
    if (const CK_RV rv = f->C_GetSlotList(CK_TRUE, list.data(), &n); rv != CKR_OK)
      return fail(ckError("C_GetSlotList", rv));
    list.resize(n);
    return list;
  }

  Result<CK_TOKEN_INFO> tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = f->C_GetTokenInfo(slot, &info); rv != CKR_OK) return fail(ckError("C_GetTokenInfo", rv));
    return info;
  }

  Result<std::vector<CK_OBJECT_HANDLE>> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    if (const CK_RV rv = f->C_FindObjectsInit(s, tmpl.data(), tmpl.size()); rv != CKR_OK)
      return fail(ckError("C_FindObjectsInit", rv));
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = CKR_OK;
    for (;;) {
      CK_OBJECT_HANDLE batch[16];
      CK_ULONG n = 0;
      rv = f->C_FindObjects(s, batch, 16, &n);
      if (rv != CKR_OK || n == 0) break;
      found.insert(found.end(), batch, batch + n);
    }
    f->C_FindObjectsFinal(s);
    if (rv != CKR_OK) return fail(ckError("C_FindObjects", rv));
    return found;
  }

  // An attribute's bytes; nothing when the object does not have it.
  Result<std::optional<der::Bytes>> attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return std::optional<der::Bytes>();
    if (rv != CKR_OK) return fail(ckError("C_GetAttributeValue", rv));
    der::Bytes value(a.ulValueLen);
    a.pValue = value.data();
    rv = f->C_GetAttributeValue(s, o, &a, 1);
    if (rv != CKR_OK) return fail(ckError("C_GetAttributeValue", rv));
    value.resize(a.ulValueLen);
    return std::optional<der::Bytes>(std::move(value));
  }

  Status openSession(Token& t) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (const CK_RV rv = f->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK)
      return fail(ckError("C_OpenSession", rv));
    t.session = s;
    return {};
  }

  // The X.509 certificates of one token, readable without login.
  Status readCertificates(Token& t, std::vector<Entry*>& into) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    auto certs = find(t.session, {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}});
    if (!certs) return unexpected<Error>(certs.error());
    for (const CK_OBJECT_HANDLE o : *certs) {
      auto value = attribute(t.session, o, CKA_VALUE);
      if (!value) return unexpected<Error>(value.error());
      if (!*value) continue;
      auto id = attribute(t.session, o, CKA_ID);
      auto category = attribute(t.session, o, CKA_CERTIFICATE_CATEGORY);
      Entry& e = entries.emplace_back();
      e.der = std::move(**value);
      if (id && *id) e.id = std::move(**id);
      if (category && *category && (*category)->size() == sizeof(CK_ULONG))
        std::memcpy(&e.category, (*category)->data(), sizeof(CK_ULONG));
      e.token = &t;
      e.pub = certKey(e.der);
      into.push_back(&e);
    }
    return {};
  }

  // Every token present, in slot order; a token that fails is passed over.
  void walkTokens() {
    walk.clear();
    auto list = slots();
    if (!list) return;
    for (const CK_SLOT_ID slot : *list) {
      auto info = tokenInfo(slot);
      if (!info) continue;
      Token& t = tokens.emplace_back();
      t.slot = slot;
      t.label = label(*info);
      t.loginRequired = (info->flags & CKF_LOGIN_REQUIRED) != 0;
      if (!openSession(t)) continue;
      std::vector<Entry*> found;
      if (readCertificates(t, found)) walk.insert(walk.end(), found.begin(), found.end());
    }
  }

  Result<std::vector<CK_OBJECT_HANDLE>> objects(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type,
                                                const der::Bytes& value) {
    return find(s, {{CKA_CLASS, &cls, sizeof cls},
                    {type, const_cast<std::uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())}});
  }

  // The public key of the certificate as objects of this class may hold it:
  // the whole SubjectPublicKeyInfo, the RSA modulus, or the EC point.
  Result<std::vector<CK_OBJECT_HANDLE>> byPublicKey(const Entry& e, CK_OBJECT_CLASS cls) {
    auto info = objects(e.token->session, cls, CKA_PUBLIC_KEY_INFO, e.pub.info);
    if (!info || !info->empty()) return info;
    if (e.pub.rsa) return objects(e.token->session, cls, CKA_MODULUS, e.pub.modulus);
    if (!e.pub.ec || cls != CKO_PUBLIC_KEY) return std::vector<CK_OBJECT_HANDLE>{};
    // CKA_EC_POINT is the DER OCTET STRING of the point; some tokens keep it bare.
    auto found = objects(e.token->session, cls, CKA_EC_POINT, der::encode(der::tag::OctetString, e.pub.point));
    if (!found || !found->empty()) return found;
    return objects(e.token->session, cls, CKA_EC_POINT, e.pub.point);
  }

  // The private key of the certificate: by its CKA_ID, else by its public
  // key (directly, or through a public-key object and that object's ID).
  Result<std::optional<CK_OBJECT_HANDLE>> privateKey(const Entry& e) {
    if (!e.id.empty()) {
      auto byId = objects(e.token->session, CKO_PRIVATE_KEY, CKA_ID, e.id);
      if (!byId) return unexpected<Error>(byId.error());
      if (!byId->empty()) return std::optional(byId->front());
    }
    auto direct = byPublicKey(e, CKO_PRIVATE_KEY);
    if (!direct) return unexpected<Error>(direct.error());
    if (!direct->empty()) return std::optional(direct->front());
    auto pubs = byPublicKey(e, CKO_PUBLIC_KEY);
    if (!pubs) return unexpected<Error>(pubs.error());
    for (const CK_OBJECT_HANDLE p : *pubs) {
      auto id = attribute(e.token->session, p, CKA_ID);
      if (!id) return unexpected<Error>(id.error());
      if (!*id || (*id)->empty()) continue;
      auto keys = objects(e.token->session, CKO_PRIVATE_KEY, CKA_ID, **id);
      if (!keys) return unexpected<Error>(keys.error());
      if (!keys->empty()) return std::optional(keys->front());
    }
    return std::optional<CK_OBJECT_HANDLE>();
  }

  // Before login: does the token show a sign that the key is there?
  Result<bool> keyBehindLogin(const Entry& e) {
    if (e.category == 1) return true;  // the token user's own certificate
    if (!e.id.empty()) {
      auto byId = objects(e.token->session, CKO_PUBLIC_KEY, CKA_ID, e.id);
      if (!byId) return unexpected<Error>(byId.error());
      if (!byId->empty()) return true;
    }
    auto pubs = byPublicKey(e, CKO_PUBLIC_KEY);
    if (!pubs) return unexpected<Error>(pubs.error());
    return !pubs->empty();
  }

  Result<CK_SESSION_INFO> sessionInfo(const Token& t) {
    CK_SESSION_INFO info{};
    if (const CK_RV rv = f->C_GetSessionInfo(t.session, &info); rv != CKR_OK)
      return fail(ckError("C_GetSessionInfo", rv));
    return info;
  }

  static bool loggedIn(const CK_SESSION_INFO& s) {
    return s.state == CKS_RO_USER_FUNCTIONS || s.state == CKS_RW_USER_FUNCTIONS;
  }

  // The token is gone: its session with it, and what was found through it.
  void lost(Token& t) {
    t.session = CK_INVALID_HANDLE;
    for (auto& e : entries)
      if (e.token == &t) {
        e.key = CK_INVALID_HANDLE;
        e.signStarted = false;
      }
  }

  // Finds the token again by the certificate, in whatever slot it now is.
  Status reconnect(Entry& e) {
    Token& t = *e.token;
    auto list = slots();
    if (!list) return unexpected<Error>(list.error());
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    for (const CK_SLOT_ID slot : *list) {
      Token probe;
      probe.slot = slot;
      if (!openSession(probe)) continue;
      auto found = find(probe.session, {{CKA_CLASS, &cls, sizeof cls},
                                        {CKA_VALUE, e.der.data(), static_cast<CK_ULONG>(e.der.size())}});
      if (found && !found->empty()) {
        auto info = tokenInfo(slot);
        t.slot = slot;
        t.session = probe.session;
        if (info) {
          t.label = label(*info);
          t.loginRequired = (info->flags & CKF_LOGIN_REQUIRED) != 0;
        }
        return {};
      }
      f->C_CloseSession(probe.session);
    }
    return fail(Error::system("token " + text::quote(t.label) + " is missing: plug it in", CKR_TOKEN_NOT_PRESENT));
  }

  // The PIN as the provider's own dialogue: asked for this call only, never
  // kept, and never sent when none was typed.
  Status login(Token& t, CK_USER_TYPE user) {
    auto info = tokenInfo(t.slot);
    if (!info) return unexpected<Error>(info.error());
    const std::string name = "token " + text::quote(t.label);
    if (info->flags & CKF_USER_PIN_LOCKED)
      return fail(Error::system("the PIN of " + name + " is locked", CKR_PIN_LOCKED));
    if (info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
      console.writeOut("Enter the PIN for " + t.label + " on the reader's PIN pad.\n");
      return checkedLogin(t, user, nullptr, 0, name);
    }
    if (pinFile && user == CKU_USER) return loginFromFile(t, name);
    std::string prompt = "PIN for " + t.label;
    if (info->flags & CKF_USER_PIN_FINAL_TRY) prompt += " (the last try before the PIN locks)";
    console.writeOut(prompt + ": ");
    const bool quiet = console.inputIsTerminal();
    std::shared_ptr<void> echo;
    if (quiet) echo = console.echoOff();
    std::string pin = input.readLine();
    input.wipeConsumed();
    echo.reset();
    // Ends the prompt's line: the Enter was not shown, or came from a pipe.
    console.writeOut("\n");
    if (pin.empty())  // not even a line feed: the input has ended, and no PIN can come
      return fail(Error::system(kNeedsUser,
                                "no PIN can be asked for " + name +
                                    ": the input has ended. Run velquor-signer in a console, or give the PIN in "
                                    "the file that VELQUOR_SIGNER_PIN_FILE names (or the service's credential "
                                    "velquor-signer.pin)",
                                CKR_PIN_INCORRECT));
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    if (pin.empty()) {
      wipe(pin);
      return fail(Error::system("no PIN was given for " + name, CKR_PIN_INCORRECT));
    }
    auto done = checkedLogin(t, user, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size(), name);
    wipe(pin);
    return done;
  }

  // The PIN file: read, used for one login, wiped. A wrong PIN in it is
  // never tried again, so a file cannot spend the token's tries.
  Status loginFromFile(Token& t, const std::string& name) {
    if (t.filePinUsed)
      return fail(Error::system(kNeedsUser,
                                "the PIN in " + *pinFile + " was used for " + name +
                                    " once already: it is used once per run, so start velquor-signer again",
                                CKR_USER_NOT_LOGGED_IN));
    auto pin = readPrivateFile(*pinFile);
    if (!pin) return fail(Error::system(kNeedsUser, "the PIN file: " + pin.error().message(), CKR_PIN_INCORRECT));
    // One line: the line feed an editor adds is not part of the PIN.
    std::size_t n = pin->size();
    if (n > 0 && (*pin)[n - 1] == '\n') --n;
    if (n > 0 && (*pin)[n - 1] == '\r') --n;
    if (n == 0) {
      wipe(*pin);
      return fail(Error::system(kNeedsUser, "the PIN file " + *pinFile + " is empty", CKR_PIN_INCORRECT));
    }
    t.filePinUsed = true;
    auto done = checkedLogin(t, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin->data()), n, name);
    wipe(*pin);
    if (!done && (done.error().code() == CKR_PIN_INCORRECT || done.error().code() == CKR_PIN_LOCKED ||
                  done.error().code() == CKR_PIN_INVALID || done.error().code() == CKR_PIN_LEN_RANGE))
      return fail(Error::system(kNeedsUser,
                                done.error().message() + " (the PIN in " + *pinFile +
                                    "): it is not tried again; mend the file and start velquor-signer again",
                                done.error().code()));
    return done;
  }

  Status checkedLogin(Token& t, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len, const std::string& name) {
    const CK_RV rv = f->C_Login(t.session, user, pin, len);
    if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER)) return {};
    if (rv == CKR_PIN_LOCKED) return fail(Error::system("the PIN of " + name + " is locked", rv));
    if (rv != CKR_PIN_INCORRECT) return fail(ckError("C_Login", rv));
    std::string msg = "the PIN for " + name + " was wrong";
    if (auto info = tokenInfo(t.slot)) {
      if (info->flags & CKF_USER_PIN_LOCKED)
        msg += ", and the PIN is now locked";
      else if (info->flags & CKF_USER_PIN_FINAL_TRY)
        msg += ": one more wrong PIN locks it";
      else if (info->flags & CKF_USER_PIN_COUNT_LOW)
        msg += ": the token says few tries are left";
    }
    return fail(Error::system(msg, rv));
  }

  // C_SignInit with the mechanism for this key.
  CK_RV startSign(Entry& e) {
    CK_MECHANISM mech{e.pub.rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    const CK_RV rv = f->C_SignInit(e.token->session, &mech, e.key);
    e.signStarted = rv == CKR_OK;
    return rv;
  }

  Result<keys::AcquiredKey> acquire(Entry& e, bool silent) {
    Token& t = *e.token;
    if (t.session == CK_INVALID_HANDLE) {
      if (silent) return fail(Error::system("the token is not present", CKR_TOKEN_NOT_PRESENT));
      if (auto back = reconnect(e); !back) return unexpected<Error>(back.error());
    }
    auto session = sessionInfo(t);
    if (!session && gone(static_cast<CK_RV>(session.error().code()))) {
      lost(t);
      if (silent) return unexpected<Error>(session.error());
      if (auto back = reconnect(e); !back) return unexpected<Error>(back.error());
      session = sessionInfo(t);
    }
    if (!session) return unexpected<Error>(session.error());
    const bool needsLogin = t.loginRequired && !loggedIn(*session);

    if (silent) {
      auto key = privateKey(e);
      if (!key) return unexpected<Error>(key.error());
      if (*key) return keys::AcquiredKey{reinterpret_cast<keys::Handle>(&e), keys::kCertNcryptKeySpec, false};
      if (needsLogin) {
        auto behind = keyBehindLogin(e);
        if (!behind) return unexpected<Error>(behind.error());
        if (*behind)
          return fail(Error::system("the key needs the token's PIN", keys::kNteSilentContext));
      }
      return fail(Error::system("no private key for this certificate", keys::kNteNoKey));
    }

    if (needsLogin) {
      if (auto in = login(t, CKU_USER); !in) return unexpected<Error>(in.error());
      e.key = CK_INVALID_HANDLE;
    }
    if (e.key == CK_INVALID_HANDLE) {
      auto key = privateKey(e);
      if (!key) return unexpected<Error>(key.error());
      if (!*key)
        return fail(Error::system("token " + text::quote(t.label) + " holds no private key for this certificate",
                                  keys::kNteNoKey));
      e.key = **key;
      auto always = attribute(t.session, e.key, CKA_ALWAYS_AUTHENTICATE);
      e.alwaysAuthenticate = always && *always && !(*always)->empty() && (**always)[0] != 0;
    }
    if (e.alwaysAuthenticate && !e.signStarted) {
      // This key wants the PIN again for each signature, right after C_SignInit.
      if (const CK_RV rv = startSign(e); rv != CKR_OK) return fail(ckError("C_SignInit", rv));
      if (auto again = login(t, CKU_CONTEXT_SPECIFIC); !again) {
        // Ends the operation the login was for.
        CK_ULONG len = 0;
        f->C_Sign(t.session, nullptr, 0, nullptr, &len);
        e.signStarted = false;
        return unexpected<Error>(again.error());
      }
    }
    return keys::AcquiredKey{reinterpret_cast<keys::Handle>(&e), keys::kCertNcryptKeySpec, false};
  }

  std::uint32_t sign(Entry& e, const keys::Pkcs1PaddingInfo* padding, der::View digest, std::uint8_t* out,
                     std::uint32_t outLen, std::uint32_t* resultLen, std::uint32_t flags) {
    if (e.key == CK_INVALID_HANDLE || e.token->session == CK_INVALID_HANDLE) return NTE_INVALID_PARAMETER;
    const bool pkcs1 = padding && (flags & keys::kBcryptPadPkcs1);
    if (pkcs1 != e.pub.rsa || (!pkcs1 && (padding || flags))) return NTE_INVALID_PARAMETER;
    if (pkcs1 && std::u16string_view(padding->alg) != u"SHA256") return NTE_NOT_SUPPORTED;
    if (!out) {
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
    if (!e.signStarted)
      if (const CK_RV rv = startSign(e); rv != CKR_OK) {
        if (gone(rv)) lost(*e.token);
        return static_cast<std::uint32_t>(rv);
      }
    e.signStarted = false;
    CK_ULONG len = outLen;
    const CK_RV rv = f->C_Sign(e.token->session, data, n, out, &len);
    if (rv != CKR_OK) {
      if (gone(rv)) lost(*e.token);
      return static_cast<std::uint32_t>(rv);
    }
    *resultLen = static_cast<std::uint32_t>(len);
    return 0;
  }
};

Pkcs11Store::Pkcs11Store(std::string modulePath, Console& console, LineReader& input,
                         std::optional<std::string> pinFile)
    : impl_(std::make_unique<Impl>(std::move(modulePath), console, input, std::move(pinFile))) {}

std::optional<std::string> pinFilePath(Environment& env) {
  if (auto named = env.get("VELQUOR_SIGNER_PIN_FILE"); named && !named->empty()) return named;
  if (auto dir = env.get("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) {
    std::string path = *dir + "/velquor-signer.pin";
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return std::nullopt;
}
Pkcs11Store::~Pkcs11Store() = default;

Result<keys::Handle> Pkcs11Store::openSystemStore(const char16_t*) {
  if (auto loaded = impl_->load(); !loaded) return unexpected<Error>(loaded.error());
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

}  // namespace velquor::posix
