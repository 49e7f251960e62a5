/*
 * Turns RSA and EC private keys in DER into signing objects backed by libcrypto, and derives the
 * public half of an Ed25519 seed. Both signing kinds go through one loader, which parses the key
 * and encodes its public info once, so that later requests for it need no OpenSSL call. The object
 * then owns the parsed key and makes a fresh context for each signature.
 */
#include "platform/posix/crypto_openssl.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/x509.hpp"
#include "platform/posix/openssl_error.hpp"

namespace velquor::posix {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Given a null buffer, i2d_PUBKEY allocates one itself; the bytes are copied out and it is
// released with OPENSSL_free, its matching call.
Result<der::Bytes> publicInfo(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  if (n <= 0) return fail(opensslError("i2d_PUBKEY"));
  der::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

class OpenSslKey final : public keys::RawKey {
 public:
  OpenSslKey(Pkey key, std::string algorithm, der::Bytes spki, bool rsa)
      : key_(std::move(key)), algorithm_(std::move(algorithm)), spki_(std::move(spki)), rsa_(rsa) {}

  PublicKey Public() const override { return {algorithm_, spki_}; }

  Result<der::Bytes> signSha256(der::View digest) override {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx) return fail(opensslError("EVP_PKEY_CTX_new_from_pkey"));
    if (EVP_PKEY_sign_init(ctx.get()) != 1) return fail(opensslError("EVP_PKEY_sign_init"));
    if (rsa_ && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
      return fail(opensslError("EVP_PKEY_CTX_set_rsa_padding"));
    // EVP_PKEY_sign takes a finished digest and hashes nothing. Naming SHA-256 here lets OpenSSL
    // put the right DigestInfo into the PKCS#1 v1.5 padding.
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
      return fail(opensslError("EVP_PKEY_CTX_set_signature_md"));
    std::size_t len = 0;
    // With no output buffer this call only reports the largest size a signature can have.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
      return fail(opensslError("EVP_PKEY_sign"));
    der::Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
      return fail(opensslError("EVP_PKEY_sign"));
    // The second call sets len to what it wrote. An ECDSA signature in DER varies: on P-256 up to
    // 72 bytes are reserved and 70 or 71 may be used, so the rest is cut off.
    sig.resize(len);
    return sig;
  }

 private:
  Pkey key_;
  std::string algorithm_;
  der::Bytes spki_;
  bool rsa_;
};

Result<std::unique_ptr<keys::RawKey>> load(int type, der::View der, const char* algorithm) {
  // d2i_PrivateKey advances the pointer it is given, hence a copy of its own.
  const unsigned char* p = der.data();
  Pkey key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key) return fail(opensslError("d2i_PrivateKey"));
  auto spki = publicInfo(key.get());
  if (!spki) return fail(spki.error());
  return std::unique_ptr<keys::RawKey>(
      std::make_unique<OpenSslKey>(std::move(key), algorithm, std::move(*spki), type == EVP_PKEY_RSA));
}

}  // namespace

Result<std::unique_ptr<keys::RawKey>> OpenSslKeys::rsa(const keys::RsaMaterial& m) {
  return load(EVP_PKEY_RSA, m.pkcs1, oid::Rsa);
}

// The loader is given no curve beside the bytes, so the SEC1 structure has to name it.
Result<std::unique_ptr<keys::RawKey>> OpenSslKeys::ec(const keys::EcMaterial& m) {
  return load(EVP_PKEY_EC, m.sec1, oid::EcPublicKey);
}

// For Ed25519 the raw private key is the 32-byte seed itself, and OpenSSL refuses another length.
// The key lives only for this call; what returns is its SubjectPublicKeyInfo.
Result<der::Bytes> OpenSslKeys::ed25519Public(der::View seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) return fail(opensslError("EVP_PKEY_new_raw_private_key"));
  return publicInfo(key.get());
}

}  // namespace velquor::posix
