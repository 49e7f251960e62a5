// A PKCS#11 module for tests that passes every call on to a real module
// (SoftHSM2 by default) and lets a test pull the token out and put it back,
// give the token the flags of a reader it cannot be (a PIN pad, a last try, a
// locked PIN), and count the calls that matter. Set through the environment:
//   VELQUOR_TEST_PKCS11_TARGET     the real module
//   VELQUOR_TEST_PKCS11_LOG        a file each counted call appends its name to
//   VELQUOR_TEST_PKCS11_UNPLUGGED  while this file exists, no token is present
//   VELQUOR_TEST_PKCS11_FLAGS      token flags (decimal) added to the real ones
//   VELQUOR_TEST_PKCS11_HIDE_FLAGS token flags (decimal) taken from the real ones: a token
//                                  that cannot record a failed login (SoftHSM2 on a
//                                  read-only folder) never says a try was lost
//   VELQUOR_TEST_PKCS11_PAD_PIN    the PIN a PIN pad "types" for a login without one
//   VELQUOR_TEST_PKCS11_LOGIN_ANSWERS a code (decimal) every C_Login answers unchecked, as a
//                                  TPM in its dictionary-attack lockout answers CKR_PIN_LOCKED
//   VELQUOR_TEST_PKCS11_STALE      set: sessions outlive a removal as OpenSC's do: once
//                                  the token is back, C_GetSessionInfo answers CKR_OK on
//                                  them (logged out) and every other call CKR_DEVICE_REMOVED
//   VELQUOR_TEST_PKCS11_NO_PUBLIC_KEY_INFO  set: a find by CKA_PUBLIC_KEY_INFO is refused
//                                  with CKR_ATTRIBUTE_TYPE_INVALID, as v2.20 modules do
//   VELQUOR_TEST_PKCS11_SIGN_FAILS a code (decimal) that every C_Sign with a buffer answers
//   VELQUOR_TEST_PKCS11_HUGE_VALUE a CKA_ID byte (decimal): the object with that ID says its
//                                  CKA_VALUE is 0x7fffffffffffffff bytes long
//   VELQUOR_TEST_PKCS11_LABEL      the label every token gives, padded with blanks
//   VELQUOR_TEST_PKCS11_GENERATION a file holding a number: when it changes, every object
//                                  handle given out before is invalid (a re-initialised token)
//   VELQUOR_TEST_PKCS11_SLOT_APPEARS set: each count of the slots is one short, as when a
//                                  reader appears between the count and the list
//   VELQUOR_TEST_PKCS11_UNSETTLED  a file holding a number: that many logins answer
//                                  CKR_DEVICE_REMOVED without reaching the token, as OpenSC's
//                                  do while the reader service has not yet seen a card come back
//   VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED the label every token gives once an unsettled login
//                                  has answered: another card, showing the same certificate,
//                                  is what came back
//   VELQUOR_TEST_PKCS11_INFO_FAILS_AFTER_UNSETTLED set: the first C_GetTokenInfo after an
//                                  unsettled login answers CKR_DEVICE_ERROR, as a hostile
//                                  card may to keep the identity seen before
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

CK_FUNCTION_LIST gList;
CK_FUNCTION_LIST_PTR gReal = nullptr;
bool gWasUnplugged = false;

const char* env(const char* name) { return std::getenv(name); }

void note(const std::string& call) {
  const char* path = env("VELQUOR_TEST_PKCS11_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", call.c_str());
    std::fclose(f);
  }
}

std::set<CK_SESSION_HANDLE> gOpen, gStale;

// Pulling the token out ends its sessions, as a real reader does.
bool unplugged() {
  const char* path = env("VELQUOR_TEST_PKCS11_UNPLUGGED");
  struct stat st {};
  const bool out = path && ::stat(path, &st) == 0;
  if (out && !gWasUnplugged) {
    CK_SLOT_ID slots[32];
    CK_ULONG n = 32;
    if (gReal->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK)
      for (CK_ULONG i = 0; i < n; ++i) gReal->C_CloseAllSessions(slots[i]);
    if (env("VELQUOR_TEST_PKCS11_STALE")) gStale.insert(gOpen.begin(), gOpen.end());
    gOpen.clear();
  }
  gWasUnplugged = out;
  return out;
}

bool stale(CK_SESSION_HANDLE s) { return gStale.count(s) != 0; }

// Object handles carry the token's generation in their top bits.
unsigned long generation() {
  const char* path = env("VELQUOR_TEST_PKCS11_GENERATION");
  if (!path) return 0;
  std::ifstream f(path);
  unsigned long g = 0;
  f >> g;
  return g;
}
CK_OBJECT_HANDLE outward(CK_OBJECT_HANDLE real) { return real | (generation() << 24); }
bool inward(CK_OBJECT_HANDLE& h) {
  if ((h >> 24) != generation()) return false;
  h &= 0xFFFFFF;
  return true;
}

CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (present && unplugged()) {
    *count = 0;
    return CKR_OK;
  }
  if (env("VELQUOR_TEST_PKCS11_SLOT_APPEARS") && !list) {
    const CK_RV rv = gReal->C_GetSlotList(present, nullptr, count);
    if (rv == CKR_OK && *count > 0) --*count;
    return rv;
  }
  return gReal->C_GetSlotList(present, list, count);
}

// Takes one from the count of unsettled logins; true while there was one.
bool unsettled() {
  const char* path = env("VELQUOR_TEST_PKCS11_UNSETTLED");
  if (!path) return false;
  int n = 0;
  if (std::ifstream in(path); !(in >> n) || n <= 0) return false;
  std::ofstream(path) << n - 1 << "\n";
  return true;
}

bool gInfoFails = false;

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (unplugged()) return CKR_TOKEN_NOT_PRESENT;
  if (gInfoFails) {
    gInfoFails = false;
    return CKR_DEVICE_ERROR;
  }
  const CK_RV rv = gReal->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  if (const char* extra = env("VELQUOR_TEST_PKCS11_FLAGS")) info->flags |= std::strtoul(extra, nullptr, 10);
  if (const char* hidden = env("VELQUOR_TEST_PKCS11_HIDE_FLAGS")) info->flags &= ~std::strtoul(hidden, nullptr, 10);
  if (const char* label = env("VELQUOR_TEST_PKCS11_LABEL")) {
    std::memset(info->label, ' ', sizeof info->label);
    std::memcpy(info->label, label, std::min(std::strlen(label), sizeof info->label));
  }
  return rv;
}

CK_RV initialize(CK_VOID_PTR args) {
  note("C_Initialize");
  return gReal->C_Initialize(args);
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s) {
  if (unplugged()) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = gReal->C_OpenSession(slot, flags, app, notify, s);
  if (rv == CKR_OK) {
    note("C_OpenSession");
    gStale.erase(*s);  // the module gave the number out again
    gOpen.insert(*s);
  }
  return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE s) {
  if (gStale.erase(s) != 0) return CKR_OK;
  gOpen.erase(s);
  note("C_CloseSession");
  return gReal->C_CloseSession(s);
}

CK_RV getSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info) {
  if (unplugged()) return CKR_DEVICE_REMOVED;
  if (stale(s)) {
    *info = CK_SESSION_INFO{};
    info->state = CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    return CKR_OK;
  }
  return gReal->C_GetSessionInfo(s, info);
}

CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  if (unsettled()) {
    if (const char* other = env("VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED"))
      ::setenv("VELQUOR_TEST_PKCS11_LABEL", other, 1);
    gInfoFails = env("VELQUOR_TEST_PKCS11_INFO_FAILS_AFTER_UNSETTLED") != nullptr;
    return CKR_DEVICE_REMOVED;
  }
  note("C_Login " + std::to_string(user));
  if (const char* answer = env("VELQUOR_TEST_PKCS11_LOGIN_ANSWERS")) return std::strtoul(answer, nullptr, 10);
  const char* pad = env("VELQUOR_TEST_PKCS11_PAD_PIN");
  if (!pin && pad)
    return gReal->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pad)), std::strlen(pad));
  return gReal->C_Login(s, user, pin, len);
}

CK_RV findObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  note("C_FindObjectsInit");
  if (env("VELQUOR_TEST_PKCS11_NO_PUBLIC_KEY_INFO"))
    for (CK_ULONG i = 0; i < n; ++i)
      if (tmpl[i].type == CKA_PUBLIC_KEY_INFO) return CKR_ATTRIBUTE_TYPE_INVALID;
  return gReal->C_FindObjectsInit(s, tmpl, n);
}

CK_RV findObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  const CK_RV rv = gReal->C_FindObjects(s, o, max, n);
  if (rv == CKR_OK)
    for (CK_ULONG i = 0; i < *n; ++i) o[i] = outward(o[i]);
  return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  note("C_GetAttributeValue");
  if (!inward(o)) return CKR_OBJECT_HANDLE_INVALID;
  const CK_RV rv = gReal->C_GetAttributeValue(s, o, tmpl, n);
  if (const char* huge = env("VELQUOR_TEST_PKCS11_HUGE_VALUE")) {
    unsigned char id[64];
    CK_ATTRIBUTE idAttr{CKA_ID, id, sizeof id};
    const bool that = gReal->C_GetAttributeValue(s, o, &idAttr, 1) == CKR_OK && idAttr.ulValueLen == 1 &&
                      id[0] == std::strtoul(huge, nullptr, 10);
    for (CK_ULONG i = 0; that && i < n; ++i)
      if (tmpl[i].type == CKA_VALUE && !tmpl[i].pValue) tmpl[i].ulValueLen = 0x7fffffffffffffffUL;
  }
  return rv;
}

CK_RV signInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  note("C_SignInit");
  if (!inward(key)) return CKR_KEY_HANDLE_INVALID;
  return gReal->C_SignInit(s, m, key);
}

CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  if (unplugged() || stale(s)) return CKR_DEVICE_REMOVED;
  if (sig) note("C_Sign");
  if (const char* fails = env("VELQUOR_TEST_PKCS11_SIGN_FAILS"); fails && sig) {
    gReal->C_Sign(s, data, len, sig, sigLen);  // ends the operation, as a failed C_Sign does
    return std::strtoul(fails, nullptr, 10);
  }
  return gReal->C_Sign(s, data, len, sig, sigLen);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (!gReal) {
    const char* target = env("VELQUOR_TEST_PKCS11_TARGET");
    void* lib = ::dlopen(target ? target : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    if (!get || get(&gReal) != CKR_OK) return CKR_GENERAL_ERROR;
    gList = *gReal;
    gList.C_Initialize = initialize;
    gList.C_GetSlotList = getSlotList;
    gList.C_GetTokenInfo = getTokenInfo;
    gList.C_OpenSession = openSession;
    gList.C_CloseSession = closeSession;
    gList.C_GetSessionInfo = getSessionInfo;
    gList.C_Login = login;
    gList.C_FindObjectsInit = findObjectsInit;
    gList.C_FindObjects = findObjects;
    gList.C_GetAttributeValue = getAttributeValue;
    gList.C_SignInit = signInit;
    gList.C_Sign = sign;
  }
  *out = &gList;
  return CKR_OK;
}
