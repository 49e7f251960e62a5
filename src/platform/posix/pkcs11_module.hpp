#pragma once
// A PKCS#11 module and its slots: loaded once, every call through one place
// that names the call and keeps the module's code, and each session with an
// owner that closes it.
#include <p11-kit/pkcs11.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/der.hpp"
#include "core/error.hpp"

namespace velquor::posix::pkcs11 {

// "C_Login: CKR_PIN_INCORRECT", with the code kept.
Error ckError(const char* call, CK_RV rv);
// The code's name, or "CKR 0x…" for one the standard does not name.
std::string rvName(CK_RV rv);
// The token or its session is gone: pulled out, or the reader lost.
bool gone(CK_RV rv);
// A handle that no longer names the object (the token re-initialised).
bool staleHandle(CK_RV rv);
// What OpenSC answers once its reader service was restarted, or the card
// reset by another program: the token is there, but this session's view of
// it is not to be trusted until it is found and logged in afresh.
bool serviceLost(CK_RV rv);
std::string label(const CK_TOKEN_INFO& info);
std::string serial(const CK_TOKEN_INFO& info);
// Which token, as far as it says: manufacturer, model, serial number and
// label together (some modules give every token the same serial).
std::string identity(const CK_TOKEN_INFO& info);
// An object whose attribute is longer than the program takes.
inline constexpr ErrorKind kOversized{"oversized attribute"};

class Module;

// One session, closed when its owner lets it go (or goes).
class Session {
 public:
  Session() = default;
  Session(Module& m, CK_SESSION_HANDLE h) : module_(&m), handle_(h) {}
  Session(Session&& o) noexcept : module_(o.module_), handle_(o.release()) {}
  Session& operator=(Session&& o) noexcept;
  ~Session() { reset(); }
  operator CK_SESSION_HANDLE() const { return handle_; }
  void reset();

 private:
  CK_SESSION_HANDLE release() {
    const CK_SESSION_HANDLE h = handle_;
    handle_ = CK_INVALID_HANDLE;
    return h;
  }
  Module* module_ = nullptr;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// CKR_OK, or the code a failed call kept.
inline CK_RV rvOf(const Status& s) { return s ? CKR_OK : static_cast<CK_RV>(s.error().code()); }

class Module {
 public:
  explicit Module(std::string path) : path_(std::move(path)) {}
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads and initialises the module (once; "already initialised" is fine).
  Status load();
  // C_Finalize then C_Initialize: the module's own state thrown away, every
  // session with it.
  Status reinitialize();

  Result<std::vector<CK_SLOT_ID>> slots();
  Result<CK_TOKEN_INFO> tokenInfo(CK_SLOT_ID slot);
  Result<Session> openSession(CK_SLOT_ID slot);
  Result<CK_SESSION_INFO> sessionInfo(CK_SESSION_HANDLE s);
  // The PIN as given (none: the token's own PIN pad asks).
  Status login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string* pin);
  // Its answer changes nothing: the session is found afresh after it.
  void logout(CK_SESSION_HANDLE s);
  Status signInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key);
  // out null: the size alone, into len. Else len holds out's size and then
  // the signature's.
  Status sign(CK_SESSION_HANDLE s, der::View data, std::uint8_t* out, CK_ULONG* len);
  // Every object the template matches. A template with an attribute the
  // module does not know matches nothing, as the standard allows.
  Result<std::vector<CK_OBJECT_HANDLE>> find(CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> tmpl);
  Result<std::vector<CK_OBJECT_HANDLE>> findClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls);
  // The most the program takes of one attribute, or of a signature: a
  // certificate fits in 64 KiB. A longer one fails with kOversized, for
  // that object alone.
  static constexpr CK_ULONG kMaxAttributeBytes = 64 << 10;
  static constexpr CK_ULONG kMaxSlots = 4096;
  // Several attributes of one object in one pair of calls; an attribute the
  // object lacks (or keeps secret) comes back as nothing.
  Result<std::vector<std::optional<der::Bytes>>> attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                                            std::span<const CK_ATTRIBUTE_TYPE> types);

 private:
  friend class Session;
  void closeSession(CK_SESSION_HANDLE s);

  std::string path_;
  void* library_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  bool initialised_ = false;
};

}  // namespace velquor::posix::pkcs11
