#pragma once
// Test tokens on SoftHSM2, made through PKCS#11 itself: a configuration and
// token folder of the test's own, tokens with their PINs, and key pairs and
// certificates written as a token's owner would write them.
#include <string>

#include "pki.hpp"

namespace velquor::testing {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

struct TokenObjects {
  std::string id;                    // CKA_ID of the certificate and of the key pair
  bool privateKey = true;            // the key pair's private half
  bool publicKey = true;             // and its public half
  bool certificate = true;
  bool alwaysAuthenticate = false;   // the private key asks for the PIN at every signature
  bool keyId = true;  // the key pair carries the ID; else the private key holds its public key info
};

class SoftHsm {
 public:
  // Writes DIR/softhsm2.conf and sets SOFTHSM2_CONF for this process and
  // the processes it starts; loads the module in this process.
  explicit SoftHsm(const std::string& dir);
  ~SoftHsm();
  std::string conf() const { return conf_; }

  void addToken(const std::string& label, const std::string& pin);
  void add(const std::string& label, const std::string& pin, const testpki::Key& key, const std::string& certDer,
           const TokenObjects& what);
  // Every object with this CKA_ID, as a token's owner deletes an old seal.
  void remove(const std::string& label, const std::string& pin, const std::string& id);

 private:
  std::string conf_;
  void* lib_ = nullptr;
  void* list_ = nullptr;  // CK_FUNCTION_LIST_PTR
};

}  // namespace velquor::testing
