#pragma once
// One token in its slot, as the store knows it: its session for as long as
// it stays there, what it says of itself, the key objects it shows, and what
// it answered of its PIN and of its reader service. Each changes through
// what happened to the token, told here by name; nothing of it is set from
// outside.
#include <string>
#include <vector>

#include "core/der.hpp"
#include "platform/posix/pkcs11_module.hpp"

namespace velquor::posix {

// A key object as the token showed it, read once.
struct KeyObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  der::Bytes id, info, modulus, point;  // point: CKA_EC_POINT as stored
  bool alwaysAuthenticate = false;
};

class Token {
 public:
  Token(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) : slot_(slot) { saw(info); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  CK_SLOT_ID slot() const { return slot_; }
  // Manufacturer, model, serial and label, as it said at the last look.
  const std::string& identity() const { return identity_; }
  const std::string& label() const { return label_; }
  // In words: token "Seal".
  std::string name() const;
  bool is(CK_SLOT_ID slot, const std::string& identity) const { return slot == slot_ && identity == identity_; }
  bool loginRequired() const { return loginRequired_; }
  // What it says of itself at a walk's look.
  void saw(const CK_TOKEN_INFO& info);
  // Found again but would not say what it is: it matches no identity (a
  // PIN cleared for one goes nowhere) until it says.
  void unidentified() { identity_ = "\x1f\x1f\x1f(unread)"; }

  // The session, one for the life of the token in its slot.
  CK_SESSION_HANDLE session() const { return session_; }
  bool hasSession() const { return session_ != CK_INVALID_HANDLE; }
  // A session in place of the one before (a walk's, or a fresh one where the
  // token would not end an operation: opened first, so the login stays).
  void use(pkcs11::Session s) { session_ = std::move(s); }
  // Out of its slot, or its session ended: the session goes (logging it
  // out), and the private objects are read again at the next look.
  void lost();
  // Found again, perhaps in another slot, after it was out: a PIN locked
  // before may have been unblocked meanwhile.
  void foundAt(CK_SLOT_ID slot, pkcs11::Session s);

  const std::vector<KeyObject>& publicKeys() const { return publicKeys_; }
  void showed(std::vector<KeyObject> publicKeys) { publicKeys_ = std::move(publicKeys); }
  // The private key objects, once read since the last login or loss.
  bool privateKeysKnown() const { return privateKeysKnown_; }
  const std::vector<KeyObject>& privateKeys() const { return privateKeys_; }
  void showedPrivate(std::vector<KeyObject> privateKeys);
  // A login shows the private objects, and a stale handle says they moved:
  // read again at the next look.
  void objectsChanged() { privateKeysKnown_ = false; }

  // A login answered as locked (OpenSC's flags may not say so until then):
  // nothing is asked at the console again until the token comes back.
  void answeredLocked() { lockedAsAnswered_ = true; }
  bool lockedAsAnswered() const { return lockedAsAnswered_; }

  // A call answered as OpenSC does once pcscd restarted or the card was
  // reset: the next signature finds the token afresh first.
  void serviceLost() { suspect_ = true; }
  bool suspect() const { return suspect_; }
  // A recovery begins; true when the one before did not help (no signature
  // since), so that the module must be started again.
  bool recover();
  void signedAgain() { recoveredLast_ = false; }

 private:
  CK_SLOT_ID slot_;
  pkcs11::Session session_;
  std::string identity_, label_;
  bool loginRequired_ = false;
  std::vector<KeyObject> publicKeys_, privateKeys_;
  bool privateKeysKnown_ = false;
  bool lockedAsAnswered_ = false;
  bool suspect_ = false;
  bool recoveredLast_ = false;
};

}  // namespace velquor::posix
