#pragma once
// The PKCS#11 store's insides, shared by the files that implement them by
// concern: the tokens and their objects (pkcs11_keys.cpp), the login and the
// PIN (pkcs11_login.cpp), signing and the seam (pkcs11_store.cpp).
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "keys/pin_policy.hpp"
#include "platform/posix/pkcs11_module.hpp"
#include "platform/posix/pkcs11_store.hpp"
#include "platform/posix/pkcs11_token.hpp"
#include "platform/posix/system_posix.hpp"

namespace velquor::posix {

// What the certificate says of its key: how to find it by its public half,
// and how long its signatures are (0: ask the token).
struct CertKey {
  bool rsa = false, ec = false;
  der::Bytes info;      // SubjectPublicKeyInfo
  der::Bytes modulus;   // RSA, without leading zeros
  der::Bytes point;     // EC, the uncompressed point
  der::Bytes pointDer;  // and as CKA_EC_POINT holds it: a DER OCTET STRING
  std::size_t signatureSize = 0;
};
CertKey certKey(const der::Bytes& certDer);

struct Pkcs11Store::Impl {
  using KeyObject = posix::KeyObject;
  using Token = posix::Token;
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
    // Shared with every key made of it, so a walk can tell which entries a
    // live key holds; a key that outlives the store touches nothing of it.
    std::shared_ptr<const bool> keys = std::make_shared<const bool>(true);
    bool held() const { return keys.use_count() > 1; }
  };

  pkcs11::Module module;
  Console& console;
  LineReader& input;
  std::optional<std::string> pinFile, signPinFile;
  PosixFileSystem ownFiles;  // the record of refused PINs, and their key
  PosixRandom random;
  keys::PinPolicy pins;
  // Lists: stable addresses (the walk's references and the keys point into
  // them) that stay so when what no key holds is taken out.
  std::list<Token> tokens;
  std::list<Entry> entries;
  std::vector<Entry*> walk;
  Logger* log = nullptr;
  std::vector<std::string> passedOver;  // already said
  // A module that reads its tokens only when it starts (SoftHSM2) never
  // shows one made later: walks that bring nothing new start it again, after
  // quietWalksBeforeRestart of them and at most once per restartFloor.
  int quietWalksBeforeRestart = 6;
  std::chrono::milliseconds restartFloor{60'000};
  int quietWalks = 0;
  std::vector<std::string> lastSeen;  // slot and identity of each token the last walk saw
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

  Impl(std::string path, Console& c, LineReader& in, UnattendedPins p)
      : module(std::move(path)),
        console(c),
        input(in),
        pinFile(std::move(p.pinFile)),
        signPinFile(std::move(p.signPinFile)),
        pins(std::make_unique<keys::PinRecord>(&ownFiles, random, std::move(p.refusals)), described) {}
  // The sessions close with their tokens (logging them out), before the
  // module, declared first, is finalised.
  static Entry& entry(const keys::StoreCertificate& c) { return *const_cast<Entry*>(static_cast<const Entry*>(c.ref)); }
  static std::string name(const Token& t) { return t.name(); }
  // A token by its identity (manufacturer, model, serial, label), as a
  // person tells two copies of one card apart.
  static std::string described(const std::string& identity);

  // The tokens and their objects.
  void walkTokens();
  void restartIfQuiet();
  Status readObjects(Token& t, std::vector<Entry*>& into);
  Result<std::vector<KeyObject>> readKeys(Token& t, CK_OBJECT_CLASS cls);
  Result<std::optional<CK_OBJECT_HANDLE>> privateKey(Entry& e);
  bool keyBehindLogin(const Entry& e) const;
  void lost(Token& t);
  void passOver(Token& t, const Error& why);
  Status recover(Entry& e);
  Status reconnect(Entry& e);

  // The login and the PIN.
  Status login(Entry& e, CK_USER_TYPE user);
  Status loginFromFile(Entry& e, const CK_TOKEN_INFO& info, CK_USER_TYPE user);
  // cleared: a PIN from a file, as the policy cleared it for its token.
  Status checkedLogin(Entry& e, CK_USER_TYPE user, std::string* pin, const keys::PinPolicy::Attempt* cleared = nullptr);
  // What the token in the slot says of itself and its PIN now; no token
  // when that cannot be read.
  struct PinView {
    bool read = false;  // C_GetTokenInfo answered
    keys::PinToken token;
    keys::PinFlags flags;
    const keys::PinToken* seen() const { return read ? &token : nullptr; }
  };
  PinView pinView(const Token& t);

  // Signing.
  keys::KeyReach reach(Entry& e);  // asking no one
  Status ready(Entry& e);          // the token found, logged in, the key found
  CK_RV startSign(Entry& e);
  CK_RV beginSign(Entry& e);  // and what a stale key or an open operation needs first
  void endOperation(Entry& e);
  Result<der::Bytes> sign(Entry& e, der::View digest);
  Error failed(Entry& e, const char* call, CK_RV rv);
};

}  // namespace velquor::posix
