/*
 * Keeps the record of one token in step with what happened to it: a loss, a return or a login
 * decides whether its session and cached private key objects still count.
 */
#include "platform/posix/pkcs11_token.hpp"

#include "core/text.hpp"

namespace velquor::posix {

std::string Token::name() const { return "token " + text::quote(label_); }

void Token::saw(const CK_TOKEN_INFO& info) {
  identity_ = pkcs11::identity(info);
  label_ = pkcs11::label(info);
  loginRequired_ = (info.flags & CKF_LOGIN_REQUIRED) != 0;
}

void Token::lost() {
  session_.reset();
  privateKeysKnown_ = false;
}

void Token::foundAt(CK_SLOT_ID slot, pkcs11::Session s) {
  slot_ = slot;
  session_ = std::move(s);
  lockedAsAnswered_ = false;
  privateKeysKnown_ = false;
}

void Token::showedPrivate(std::vector<KeyObject> privateKeys) {
  privateKeys_ = std::move(privateKeys);
  privateKeysKnown_ = true;
}

bool Token::recover() {
  suspect_ = false;
  // Read before it is set, so the first recovery returns false and a second with no signature
  // between returns true.
  const bool again = recoveredLast_;
  recoveredLast_ = true;
  return again;
}

}  // namespace velquor::posix
