#pragma once
#include "keys/from_files.hpp"

namespace velquor::posix {

// Software keys through OpenSSL 3's libcrypto.
class OpenSslKeys final : public keys::KeyBackend {
 public:
  Result<std::unique_ptr<keys::RawKey>> rsa(const keys::RsaMaterial& m) override;
  Result<std::unique_ptr<keys::RawKey>> ec(const keys::EcMaterial& m) override;
  Result<der::Bytes> ed25519Public(der::View seed) override;
};

}  // namespace velquor::posix
