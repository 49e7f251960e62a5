#pragma once
// Software keys through CNG's bcrypt: RSA PKCS#1 v1.5 with SHA-256 and ECDSA
// on P-256, P-384 and P-521. The parsing and its errors stay the portable
// code's; only the signing is the system's.
#include "keys/from_files.hpp"
#include "platform/windows/system_library.hpp"

namespace velquor::windows {

class BcryptKeys final : public keys::KeyBackend {
 public:
  Result<std::unique_ptr<keys::RawKey>> rsa(const keys::RsaMaterial& m) override;
  Result<std::unique_ptr<keys::RawKey>> ec(const keys::EcMaterial& m) override;
  // bcrypt has no Ed25519: the key loads (it refuses every digest anyway)
  // without a public key to show.
  Result<der::Bytes> ed25519Public(der::View seed) override;

 private:
  SystemLibrary bcrypt_{L"bcrypt.dll"};
};

}  // namespace velquor::windows
