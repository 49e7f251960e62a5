/*
 * Loads a PKCS#11 library at run time and wraps the functions of its table so that a failed call
 * comes back as an error carrying its CKR code. load() must succeed before the calls that go
 * through f_, since it fills that table and initialises the module. openSession() hands out a
 * Session that points back to its Module and closes itself through it, so the Module has to
 * outlive its sessions. Callers take the kept code out with rvOf and sort it with gone,
 * serviceLost and staleHandle to choose how to recover.
 */
#include "platform/posix/pkcs11_module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

namespace velquor::posix::pkcs11 {
namespace {

// Null for a code outside the list, which sends rvName to its hexadecimal form.
const char* knownName(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_CANCEL: return "CKR_CANCEL";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_ATTRIBUTE_SENSITIVE: return "CKR_ATTRIBUTE_SENSITIVE";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "CKR_ATTRIBUTE_TYPE_INVALID";
    case CKR_DATA_INVALID: return "CKR_DATA_INVALID";
    case CKR_DATA_LEN_RANGE: return "CKR_DATA_LEN_RANGE";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY: return "CKR_DEVICE_MEMORY";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_KEY_SIZE_RANGE: return "CKR_KEY_SIZE_RANGE";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_MECHANISM_PARAM_INVALID: return "CKR_MECHANISM_PARAM_INVALID";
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

}  // namespace

std::string rvName(CK_RV rv) {
  if (const char* name = knownName(rv)) return name;
  char buf[32];
  // "CKR 0x" and the 16 digits of a 64-bit code take 23 bytes with the terminator, so the buffer
  // holds any code: 0x80000001 becomes "CKR 0x80000001".
  std::snprintf(buf, sizeof buf, "CKR 0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// PKCS#11 has names for its codes, not messages: the name is the message.
Error ckError(const char* call, CK_RV rv) {
  // The number goes along with the text because rvOf reads it back to tell, say, a removed token
  // from a stale handle.
  return Error::system(std::string(call) + ": " + rvName(rv), static_cast<std::int64_t>(rv));
}

// A plain device error counts as gone too. No code here is also in serviceLost or staleHandle, so
// a failure falls into at most one of the three groups.
bool gone(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_ERROR;
}

bool serviceLost(CK_RV rv) { return rv == CKR_GENERAL_ERROR || rv == CKR_FUNCTION_FAILED; }

bool staleHandle(CK_RV rv) { return rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID; }

namespace {

// A blank-padded field of CK_TOKEN_INFO, without its padding.
template <std::size_t N>
std::string field(const CK_UTF8CHAR (&f)[N]) {
  // These fields carry no terminator, so the length comes from the array's type. A 16-byte serial
  // number of "1234" and twelve blanks gives "1234"; an all-blank field gives an empty string.
  std::string_view l(reinterpret_cast<const char*>(f), N);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\0')) l.remove_suffix(1);
  return std::string(l);
}

}  // namespace

std::string label(const CK_TOKEN_INFO& info) { return field(info.label); }

std::string serial(const CK_TOKEN_INFO& info) { return field(info.serialNumber); }

std::string identity(const CK_TOKEN_INFO& info) {
  // The unit separator cannot be in a field, so no two tokens run together.
  return field(info.manufacturerID) + '\x1f' + field(info.model) + '\x1f' + field(info.serialNumber) + '\x1f' +
         field(info.label);
}

Module::~Module() {
  // Finalise before dlclose: C_Finalize and the function table live in the library that dlclose
  // may unmap.
  if (initialised_) f_->C_Finalize(nullptr);
  if (library_) ::dlclose(library_);
  f_ = nullptr;
}

Status Module::load() {
  if (initialised_) return {};
  // The library stays loaded across reinitialize(), so a second pass skips to C_Initialize with
  // the table already there.
  if (!library_) {
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at some later call.
    // RTLD_LOCAL keeps the module's symbols from serving libraries loaded after it.
    library_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
      const char* why = ::dlerror();
      return fail(Error::system("dlopen " + path_ + ": " + (why ? why : "cannot load"), 0));
    }
    using GetList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    auto get = reinterpret_cast<GetList>(::dlsym(library_, "C_GetFunctionList"));
    if (!get) return fail(Error::system(path_ + ": no C_GetFunctionList: not a PKCS#11 module", 0));
    if (const CK_RV rv = get(&f_); rv != CKR_OK || !f_) return fail(ckError("C_GetFunctionList", rv));
  }
  CK_C_INITIALIZE_ARGS args{};
  // With the mutex callbacks left null, this flag tells the module to use the system's own locks
  // when threads call it at once.
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = f_->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return fail(ckError("C_Initialize", rv));
  // While this stays false, each load() calls C_Initialize again and accepts "already initialised"
  // as success.
  initialised_ = rv == CKR_OK;  // finalised by whoever initialised it
  return {};
}

Status Module::reinitialize() {
  if (initialised_) f_->C_Finalize(nullptr);
  // Cleared before load(), which would otherwise return at once and leave the module finalised.
  initialised_ = false;
  return load();
}

// A reader can appear between the count and the list: the module then says
// the buffer is too small and gives the new count, and the list is asked again.
Result<std::vector<CK_SLOT_ID>> Module::slots() {
  CK_ULONG n = 0;
  if (const CK_RV rv = f_->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return fail(ckError("C_GetSlotList", rv));
  std::vector<CK_SLOT_ID> list;
  for (int round = 0; round < 8; ++round) {
    // Also checked on later rounds, so the list is never asked for with an empty buffer.
    if (n == 0) return std::vector<CK_SLOT_ID>{};
    // Checked before the resize, so a wild count from the module cannot make us allocate for it.
    if (n > kMaxSlots)
      return fail(Error::system("C_GetSlotList: the module gives " + std::to_string(n) + " slots, more than the " +
                                    std::to_string(kMaxSlots) + " taken",
                                CKR_GENERAL_ERROR));
    list.resize(n);
    const CK_RV rv = f_->C_GetSlotList(CK_TRUE, list.data(), &n);
    if (rv == CKR_OK) {
      // The second call may report fewer slots than the first: room for 3 and an answer of 2
      // leaves 2. The minimum keeps a larger count from adding slots that were never written.
      list.resize(std::min<CK_ULONG>(n, list.size()));
      return list;
    }
    if (rv != CKR_BUFFER_TOO_SMALL) return fail(ckError("C_GetSlotList", rv));
  }
  // The count grew in each of the eight rounds; give up instead of looping for ever.
  return fail(ckError("C_GetSlotList", CKR_BUFFER_TOO_SMALL));
}

Result<CK_TOKEN_INFO> Module::tokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (const CK_RV rv = f_->C_GetTokenInfo(slot, &info); rv != CKR_OK) return fail(ckError("C_GetTokenInfo", rv));
  return info;
}

Session& Session::operator=(Session&& o) noexcept {
  // Without this test, assigning a session to itself would close it.
  if (this != &o) {
    // The old session is closed through the old module_, so this comes before both members are
    // replaced. release() then leaves the source without a handle, and its destructor closes
    // nothing.
    reset();
    module_ = o.module_;
    handle_ = o.release();
  }
  return *this;
}

void Session::reset() {
  if (handle_ != CK_INVALID_HANDLE && module_) module_->closeSession(handle_);
  // Makes a second reset(), or the destructor after one, do nothing.
  handle_ = CK_INVALID_HANDLE;
}

Result<Session> Module::openSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  // Without CKF_RW_SESSION the session is read-only.
  if (const CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK)
    return fail(ckError("C_OpenSession", rv));
  return Session(*this, s);
}

// A session the module finalised with everything else is gone already.
void Module::closeSession(CK_SESSION_HANDLE s) {
  if (f_) f_->C_CloseSession(s);
}

Status Module::login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string* pin) {
  // The cast only meets the C signature. No PIN passes a null pointer, whereas an empty PIN passes
  // a real pointer with length 0.
  auto* text = pin ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())) : nullptr;
  if (const CK_RV rv = f_->C_Login(s, user, text, pin ? pin->size() : 0); rv != CKR_OK)
    return fail(ckError("C_Login", rv));
  return {};
}

void Module::logout(CK_SESSION_HANDLE s) { f_->C_Logout(s); }

Status Module::signInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  // Neither mechanism that startSign picks takes a parameter.
  CK_MECHANISM mech{mechanism, nullptr, 0};
  if (const CK_RV rv = f_->C_SignInit(s, &mech, key); rv != CKR_OK) return fail(ckError("C_SignInit", rv));
  return {};
}

Status Module::sign(CK_SESSION_HANDLE s, der::View data, std::uint8_t* out, CK_ULONG* len) {
  // The module writes len even when it answers CKR_BUFFER_TOO_SMALL, and endOperation relies on
  // that to size its second try.
  if (const CK_RV rv = f_->C_Sign(s, const_cast<std::uint8_t*>(data.data()), data.size(), out, len); rv != CKR_OK)
    return fail(ckError("C_Sign", rv));
  return {};
}

Result<CK_SESSION_INFO> Module::sessionInfo(CK_SESSION_HANDLE s) {
  CK_SESSION_INFO info{};
  if (const CK_RV rv = f_->C_GetSessionInfo(s, &info); rv != CKR_OK) return fail(ckError("C_GetSessionInfo", rv));
  return info;
}

Result<std::vector<CK_OBJECT_HANDLE>> Module::find(CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> tmpl) {
  if (const CK_RV rv = f_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()); rv != CKR_OK) {
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) return std::vector<CK_OBJECT_HANDLE>{};
    return fail(ckError("C_FindObjectsInit", rv));
  }
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    // Handles come up to 64 at a time until a call gives none: 70 matches take three calls, giving
    // 64, 6 and 0.
    rv = f_->C_FindObjects(s, batch, 64, &n);
    if (rv != CKR_OK || n == 0) break;
    found.insert(found.end(), batch, batch + n);
  }
  // Runs after a failed search as well, since a session holds one search at a time and the next
  // C_FindObjectsInit would be refused. Its own answer is dropped so that rv still tells how the
  // search went.
  f_->C_FindObjectsFinal(s);
  if (rv != CKR_OK) return fail(ckError("C_FindObjects", rv));
  return found;
}

Result<std::vector<CK_OBJECT_HANDLE>> Module::findClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  // The template points at the parameter cls, which lives until find returns.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  return find(s, tmpl);
}

Result<std::vector<std::optional<der::Bytes>>> Module::attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                                                  std::span<const CK_ATTRIBUTE_TYPE> types) {
  std::vector<CK_ATTRIBUTE> tmpl(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) tmpl[i] = {types[i], nullptr, 0};
  // The sizes first: an attribute the object lacks says so in its length,
  // and the call's status then names only that.
  CK_RV rv = f_->C_GetAttributeValue(s, o, tmpl.data(), tmpl.size());
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE)
    return fail(ckError("C_GetAttributeValue", rv));
  std::vector<std::optional<der::Bytes>> out(types.size());
  std::vector<CK_ATTRIBUTE> wanted;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // This marker is the largest CK_ULONG, so it must be tested before the size limit or a missing
    // attribute would look oversized. The entry in out stays empty.
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    if (tmpl[i].ulValueLen > kMaxAttributeBytes) {
      char what[160];
      std::snprintf(what, sizeof what, "object %lu says its attribute 0x%lx is %lu bytes long, more than the %lu read",
                    static_cast<unsigned long>(o), static_cast<unsigned long>(types[i]),
                    static_cast<unsigned long>(tmpl[i].ulValueLen), static_cast<unsigned long>(kMaxAttributeBytes));
      return fail(Error(kOversized, what));
    }
    // A length of 0 still makes a value, an empty one, distinct from an attribute that is missing.
    out[i].emplace(tmpl[i].ulValueLen);
    // The pointer stays good because out already has its final size. If the second of three types
    // is missing, wanted holds two entries and where holds 0 and 2.
    wanted.push_back({types[i], out[i]->data(), tmpl[i].ulValueLen});
    where.push_back(i);
  }
  if (wanted.empty()) return out;
  rv = f_->C_GetAttributeValue(s, o, wanted.data(), wanted.size());
  // No code is excused this time: only attributes that gave a length are asked for, so one failure
  // fails the whole read.
  if (rv != CKR_OK) return fail(ckError("C_GetAttributeValue", rv));
  // The second call may report a shorter length than the first, so each value is cut to what was
  // written.
  for (std::size_t k = 0; k < wanted.size(); ++k) out[where[k]]->resize(wanted[k].ulValueLen);
  return out;
}

}  // namespace velquor::posix::pkcs11
