#include "keys/from_files.hpp"

#include <optional>

#include "core/pem.hpp"
#include "core/wipe.hpp"

namespace velquor {
namespace {

using keys::KeyKind;

const char* hashName(Hash h) {
  switch (h) {
    case Hash::None: return "none";
    case Hash::Sha256: return "SHA-256";
    case Hash::Sha384: return "SHA-384";
    case Hash::Sha512: return "SHA-512";
  }
  return "?";
}

// signSha256 receives bare bytes without a hash name, so the named hash and the length are both
// settled first: 20 bytes labelled SHA-256 are refused.
Status checkSha256(der::View digest, Hash hash) {
  if (hash != Hash::Sha256) return fail(std::string("only SHA-256 digests are signed, not ") + hashName(hash));
  if (digest.size() != 32)
    return fail("the digest is " + std::to_string(digest.size()) + " bytes long, not the 32 of SHA-256");
  return {};
}

// RSA or ECDSA in software; an RSA key below 1024 bits loads but refuses.
class SoftwareSigner final : public Signer {
 public:
  SoftwareSigner(std::unique_ptr<keys::RawKey> raw, std::optional<std::size_t> rsaBits)
      : raw_(std::move(raw)), rsaBits_(rsaBits) {}
  PublicKey Public() const override { return raw_->Public(); }
  Result<der::Bytes> Sign(RandomSource&, der::View digest, Hash hash) override {
    if (auto ok = checkSha256(digest, hash); !ok) return fail(ok.error());
    // rsaBits_ is empty for an ECDSA key, which skips this test. For RSA, 1023 bits is refused and
    // 1024 passes.
    if (rsaBits_ && *rsaBits_ < 1024)
      return fail("rsa: a " + std::to_string(*rsaBits_) + "-bit key is too small to sign with (at least 1024 bits)");
    return raw_->signSha256(digest);
  }

 private:
  std::unique_ptr<keys::RawKey> raw_;
  std::optional<std::size_t> rsaBits_;
};

class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(der::Bytes spki) : spki_(std::move(spki)) {}
  PublicKey Public() const override { return {oid::Ed25519, spki_}; }
  Result<der::Bytes> Sign(RandomSource&, der::View, Hash hash) override {
    return fail(std::string("ed25519: cannot sign a ") + hashName(hash) +
                " digest: only whole messages or SHA-512 pre-hashed ones");
  }

 private:
  der::Bytes spki_;
};

}  // namespace

Result<std::unique_ptr<Signer>> softwareSigner(const keys::ParsedKey& key, keys::KeyBackend& backend) {
  switch (key.kind) {
    case KeyKind::Rsa: {
      auto raw = backend.rsa(key.rsa);
      if (!raw) return fail(raw.error());
      return std::unique_ptr<Signer>(std::make_unique<SoftwareSigner>(std::move(*raw), key.rsa.bits));
    }
    case KeyKind::Ec: {
      auto raw = backend.ec(key.ec);
      if (!raw) return fail(raw.error());
      return std::unique_ptr<Signer>(std::make_unique<SoftwareSigner>(std::move(*raw), std::nullopt));
    }
    case KeyKind::Ed25519: {
      auto spki = backend.ed25519Public(key.seed);
      if (!spki) return fail(spki.error());
      return std::unique_ptr<Signer>(std::make_unique<Ed25519Signer>(std::move(*spki)));
    }
    // X25519 serves key agreement, not signatures, so it leaves the switch for the error below.
    case KeyKind::X25519: break;
  }
  return fail("not a signing key");
}

Result<KeyAndCertificate> fromFiles(const std::string& certPath, const std::string& keyPath, FileReader& files,
                                    keys::KeyBackend& backend) {
  if (keyPath.empty()) return fail("-cert-file needs -key-file");

  auto certText = files.readFile(certPath);
  if (!certText) return fail(certText.error());
  der::Bytes certBytes;
  if (auto block = pem::firstBlock(*certText)) {
    certBytes = std::move(block->bytes);
  } else {
    // Without a PEM block the file's bytes are taken as DER as they stand; the key file gets no
    // such fallback.
    certBytes.assign(certText->begin(), certText->end());
  }
  auto cert = parseCertificate(certBytes);
  if (!cert) return wrapped(certPath, cert.error());

  auto keyText = files.readFile(keyPath);
  if (!keyText) return fail(keyText.error());
  // The key's text and DER are cleared on every way out; the parsed key
  // clears itself.
  auto block = pem::firstBlock(*keyText);
  struct Clear {
    std::string& text;
    std::optional<pem::Block>& block;
    // clear is declared after keyText and block, so it is destroyed before them and its references
    // still point at live data. The parsers copy what they keep, so the parsed key stays whole.
    ~Clear() {
      wipe(text);
      if (block) wipe(block->bytes);
    }
  } clear{*keyText, block};
  if (!block) return fail(keyPath + ": not PEM");

  // The structure decides the form. After the version comes a SEQUENCE in PKCS#8, an INTEGER in
  // PKCS#1 and an OCTET STRING in SEC1, so no key fits two of them. When all three fail, the SEC1
  // error is the one reported.
  auto parsed = keys::parsePkcs8(block->bytes);
  if (!parsed) parsed = keys::parsePkcs1(block->bytes);
  if (!parsed) parsed = keys::parseSec1(block->bytes);
  if (!parsed) return wrapped(keyPath, parsed.error());
  if (parsed->kind == KeyKind::X25519) return fail(keyPath + ": not a signing key");

  auto signer = softwareSigner(*parsed, backend);
  if (!signer) return wrapped(keyPath, signer.error());
  return KeyAndCertificate{std::move(*signer), std::move(*cert)};
}

namespace {

std::string algorithmName(const std::string& oid) {
  if (oid == oid::Rsa) return "RSA";
  if (oid == oid::EcPublicKey) return "EC";
  if (oid == oid::Ed25519) return "Ed25519";
  return oid;
}

}  // namespace

Status keyIsTheCertificates(const KeyAndCertificate& pair) {
  const PublicKey key = pair.signer->Public();
  const Certificate& cert = pair.certificate;
  if (key.algorithm != cert.publicKeyAlgorithm)
    return fail("the key is an " + algorithmName(key.algorithm) + " key and the certificate's an " +
                algorithmName(cert.publicKeyAlgorithm) + " one");
  if (key.subjectKeyInfo != cert.publicKeyInfo) return fail("the key is not the certificate's");
  return {};
}

Result<KeyAndCertificate> FileKeySource::open() {
  auto pair = fromFiles(certPath_, keyPath_, files_, backend_);
  if (!pair) return pair;
  if (auto same = keyIsTheCertificates(*pair); !same) return wrapped(keyPath_, same.error());
  return pair;
}

}  // namespace velquor
