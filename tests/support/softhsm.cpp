#include "support/softhsm.hpp"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace velquor::testing {
namespace {

using Bytes = std::vector<unsigned char>;

// Turns a PKCS#11 failure into an exception that names the call and gives the code in decimal, so
// CKR_PIN_INCORRECT (0xA0) reads as "softhsm: C_Login failed: 160".
void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string("softhsm: ") + what + " failed: " + std::to_string(rv));
}

// The class keeps the list as void* so that its header needs no PKCS#11 header; this gives the
// pointer its type back.
CK_FUNCTION_LIST_PTR fl(void* p) { return static_cast<CK_FUNCTION_LIST_PTR>(p); }

// Reads one number of the key as big-endian bytes without leading zeros, the form PKCS#11 uses for
// big integers: the exponent 65537 becomes 01 00 01. A key without that number throws.
Bytes bn(const EVP_PKEY* k, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which this function then owns. It may be
  // a private part, so it is wiped as it is freed.
  BIGNUM* b = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &b)) throw std::runtime_error(std::string("softhsm: no ") + name);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_clear_free(b);
  return out;
}

// The DER of the named curve's OBJECT IDENTIFIER, as CKA_EC_PARAMS holds it.
Bytes curveParams(const EVP_PKEY* k) {
  char name[64];
  std::size_t len = 0;
  EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len);
  // The 0 lets names be accepted as well as dotted numbers. For prime256v1 the result is the ten
  // bytes 06 08 2A 86 48 CE 3D 03 01 07.
  ASN1_OBJECT* obj = OBJ_txt2obj(name, 0);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it is copied into the vector and then
  // freed with OPENSSL_free.
  const int n = i2d_ASN1_OBJECT(obj, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(obj);
  return out;
}

// Finds the initialised token with this label and throws when there is none. The flag matters
// because SoftHSM2 also lists a slot whose token is still uninitialised.
CK_SLOT_ID slotOf(CK_FUNCTION_LIST_PTR f, const std::string& label) {
  CK_SLOT_ID slots[64];
  CK_ULONG n = 64;
  // n goes in as the room in slots and comes back as the number filled in. More than 64 slots is
  // an error code, which check throws.
  check(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    // The label field is 32 bytes padded with blanks and has no ending zero, so its length is
    // given here. For "seal" the last non-blank is at 3 and the erase starts at 4; for a blank
    // field npos + 1 wraps to 0 and nothing is left.
    std::string l(reinterpret_cast<char*>(info.label), 32);
    l.erase(l.find_last_not_of(' ') + 1);
    if (l == label && (info.flags & CKF_TOKEN_INITIALIZED)) return slots[i];
  }
  throw std::runtime_error("softhsm: no token " + label);
}

}  // namespace

SoftHsm::SoftHsm(const std::string& dir) {
  std::filesystem::create_directories(dir + "/tokens");
  conf_ = dir + "/softhsm2.conf";
  // This must be on disk, and the variable set, before C_Initialize below.
  testpki::writeFile(conf_, "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  ::setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
  lib_ = ::dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  if (!lib_) throw std::runtime_error("softhsm: cannot load " + std::string(kSoftHsmModule));
  // Just this one symbol is looked up by name; the other calls go through the table it returns.
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib_, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  check(get(&f), "C_GetFunctionList");
  list_ = f;
  CK_C_INITIALIZE_ARGS args{};
  // Lets the module lock with the system's own mutexes, so that several threads may call it
  // without callbacks being supplied.
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = f->C_Initialize(&args);
  // Loading a library twice gives the same instance, so other code in this process may already
  // have initialised it. That is accepted; another error throws.
  if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) check(rv, "C_Initialize");
}

SoftHsm::~SoftHsm() {
  if (list_) fl(list_)->C_Finalize(nullptr);
  ::unsetenv("SOFTHSM2_CONF");
}

// Initialises the first unused slot as a token, sets its user PIN, then restarts the module so
// that another free slot appears for the next call. The restart ends every session this process
// has open on the module, so handles taken earlier are no longer valid.
void SoftHsm::addToken(const std::string& label, const std::string& pin) {
  auto* f = fl(list_);
  CK_SLOT_ID slots[64];
  CK_ULONG n = 64;
  check(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  CK_SLOT_ID freeSlot = 0;
  bool found = false;
  for (CK_ULONG i = 0; i < n && !found; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED)) {
      freeSlot = slots[i];
      found = true;
    }
  }
  if (!found) throw std::runtime_error("softhsm: no free slot");
  std::string padded32 = label;
  // C_InitToken takes no length for the label and reads exactly 32 bytes, so a shorter one must be
  // filled with blanks.
  padded32.resize(32, ' ');
  // The security officer's PIN is derived from the user's: "1234" gives "so-1234".
  const std::string so = "so-" + pin;
  check(f->C_InitToken(freeSlot, (CK_UTF8CHAR_PTR)so.data(), so.size(), (CK_UTF8CHAR_PTR)padded32.data()),
        "C_InitToken");
  // The slot is looked up again by label, so nothing depends on the module keeping the number it
  // had before initialisation.
  const CK_SLOT_ID slot = slotOf(f, label);
  CK_SESSION_HANDLE s;
  check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  // C_InitPIN is allowed only in a read-write session where the security officer is logged in.
  check(f->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so.data(), so.size()), "C_Login SO");
  check(f->C_InitPIN(s, (CK_UTF8CHAR_PTR)pin.data(), pin.size()), "C_InitPIN");
  f->C_Logout(s);
  f->C_CloseSession(s);
  // SoftHSM2 offers its next free slot only to a new initialisation.
  check(f->C_Finalize(nullptr), "C_Finalize");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  check(f->C_Initialize(&args), "C_Initialize");
}

// Writes the chosen objects to the token in one logged-in session. An RSA key must hold its
// private numbers even when only the certificate is wanted, since they are read before the choices
// are looked at.
void SoftHsm::add(const std::string& label, const std::string& pin, const testpki::Key& key,
                  const std::string& certDer, const TokenObjects& what) {
  auto* f = fl(list_);
  CK_SESSION_HANDLE s;
  check(f->C_OpenSession(slotOf(f, label), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()), "C_Login");
  // Attributes hold pointers and not values, so these flags and the buffers below must live until
  // make has returned.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL always = what.alwaysAuthenticate ? CK_TRUE : CK_FALSE;
  Bytes id(what.id.begin(), what.id.end());
  // The handle is dropped because CKA_TOKEN keeps the object on the token after the session; users
  // find it by searching.
  auto make = [&](std::vector<CK_ATTRIBUTE> tmpl, const char* kind) {
    CK_OBJECT_HANDLE o;
    check(f->C_CreateObject(s, tmpl.data(), tmpl.size(), &o), kind);
  };
  // An empty id leaves CKA_ID out altogether instead of writing an empty one.
  auto idAttr = [&](std::vector<CK_ATTRIBUTE>& t, bool withId) {
    if (withId && !id.empty()) t.push_back({CKA_ID, id.data(), id.size()});
  };

  const EVP_PKEY* k = key.get();
  const bool rsa = EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA;
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY, certClass = CKO_CERTIFICATE;
  CK_KEY_TYPE type = rsa ? CKK_RSA : CKK_EC;
  if (rsa) {
    Bytes n = bn(k, OSSL_PKEY_PARAM_RSA_N), e = bn(k, OSSL_PKEY_PARAM_RSA_E), d = bn(k, OSSL_PKEY_PARAM_RSA_D),
          p = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (what.privateKey) {
      std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
                                  {CKA_SIGN, &yes, 1}, {CKA_ALWAYS_AUTHENTICATE, &always, 1},
                                  {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                  {CKA_PRIVATE_EXPONENT, d.data(), d.size()}, {CKA_PRIME_1, p.data(), p.size()},
                                  {CKA_PRIME_2, q.data(), q.size()}, {CKA_EXPONENT_1, dp.data(), dp.size()},
                                  {CKA_EXPONENT_2, dq.data(), dq.size()}, {CKA_COEFFICIENT, qi.data(), qi.size()}};
      idAttr(t, what.keyId);
      make(t, "C_CreateObject RSA private key");
    }
    if (what.publicKey) {
      std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}, {CKA_VERIFY, &yes, 1},
                                  {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
      idAttr(t, what.keyId);
      make(t, "C_CreateObject RSA public key");
    }
  } else {
    Bytes params = curveParams(k);
    unsigned char point[200];
    std::size_t pointLen = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen);
    // An uncompressed P-256 point has 65 bytes, so the value starts 04 41, followed by the point's
    // own 04 and its two coordinates, 67 bytes together.
    Bytes ecPoint{0x04, static_cast<unsigned char>(pointLen)};  // DER OCTET STRING of the point
    ecPoint.insert(ecPoint.end(), point, point + pointLen);
    Bytes scalar = bn(k, OSSL_PKEY_PARAM_PRIV_KEY);
    unsigned char* spkiDer = nullptr;
    const int spkiLen = i2d_PUBKEY(const_cast<EVP_PKEY*>(k), &spkiDer);
    Bytes spki(spkiDer, spkiDer + spkiLen);
    OPENSSL_free(spkiDer);
    if (what.privateKey) {
      std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
                                  {CKA_SIGN, &yes, 1}, {CKA_ALWAYS_AUTHENTICATE, &always, 1},
                                  {CKA_EC_PARAMS, params.data(), params.size()},
                                  {CKA_VALUE, scalar.data(), scalar.size()}};
      idAttr(t, what.keyId);
      // Without an ID the private key needs something else to tie it to its certificate. The RSA
      // template needs no such addition, as it already holds the modulus and public exponent.
      if (!what.keyId) t.push_back({CKA_PUBLIC_KEY_INFO, spki.data(), spki.size()});
      make(t, "C_CreateObject EC private key");
    }
    if (what.publicKey) {
      std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &type, sizeof type},
                                  {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}, {CKA_VERIFY, &yes, 1},
                                  {CKA_EC_PARAMS, params.data(), params.size()},
                                  {CKA_EC_POINT, ecPoint.data(), ecPoint.size()}};
      idAttr(t, what.keyId);
      make(t, "C_CreateObject EC public key");
    }
  }
  if (what.certificate) {
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and certDer
    // stays usable for CKA_VALUE.
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    unsigned char* subject = nullptr;
    const int subjectLen = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &certClass, sizeof certClass},
                                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &no, 1},
                                {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subjectLen)},
                                {CKA_VALUE, const_cast<char*>(certDer.data()), certDer.size()}};
    // The certificate carries the ID even when keyId is false; that switch concerns the key pair
    // alone.
    idAttr(t, true);
    make(t, "C_CreateObject certificate");
    // Freed only after make, because the template points into this buffer.
    OPENSSL_free(subject);
    X509_free(cert);
  }
  f->C_Logout(s);
  f->C_CloseSession(s);
}

void SoftHsm::remove(const std::string& label, const std::string& pin, const std::string& id) {
  auto* f = fl(list_);
  CK_SESSION_HANDLE s;
  check(f->C_OpenSession(slotOf(f, label), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  check(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()), "C_Login");
  Bytes value(id.begin(), id.end());
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, value.data(), value.size()}};
  check(f->C_FindObjectsInit(s, tmpl, 1), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> found(16);
  CK_ULONG n = 0;
  check(f->C_FindObjects(s, found.data(), found.size(), &n), "C_FindObjects");
  f->C_FindObjectsFinal(s);
  for (CK_ULONG i = 0; i < n; ++i) check(f->C_DestroyObject(s, found[i]), "C_DestroyObject");
  f->C_Logout(s);
  f->C_CloseSession(s);
}

}  // namespace velquor::testing
