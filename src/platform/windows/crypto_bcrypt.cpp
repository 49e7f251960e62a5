#include "platform/windows/crypto_bcrypt.hpp"

#include <windows.h>
#include <bcrypt.h>

#include "core/wipe.hpp"
#include "core/x509.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);

struct Functions {
  decltype(::BCryptOpenAlgorithmProvider)* open;
  decltype(::BCryptImportKeyPair)* import;
  decltype(::BCryptSignHash)* sign;
  decltype(::BCryptDestroyKey)* destroyKey;
  decltype(::BCryptCloseAlgorithmProvider)* close;
};

Result<Functions> functions(SystemLibrary& lib) {
  auto open = lib.function<decltype(::BCryptOpenAlgorithmProvider)>("BCryptOpenAlgorithmProvider");
  auto import = lib.function<decltype(::BCryptImportKeyPair)>("BCryptImportKeyPair");
  auto sign = lib.function<decltype(::BCryptSignHash)>("BCryptSignHash");
  auto destroy = lib.function<decltype(::BCryptDestroyKey)>("BCryptDestroyKey");
  auto close = lib.function<decltype(::BCryptCloseAlgorithmProvider)>("BCryptCloseAlgorithmProvider");
  if (!open) return unexpected<Error>(open.error());
  if (!import) return unexpected<Error>(import.error());
  if (!sign) return unexpected<Error>(sign.error());
  if (!destroy) return unexpected<Error>(destroy.error());
  if (!close) return unexpected<Error>(close.error());
  return Functions{*open, *import, *sign, *destroy, *close};
}

// One imported key with its algorithm provider, both closed with it.
class BcryptKey final : public keys::RawKey {
 public:
  BcryptKey(Functions f, BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE key, PublicKey pub, std::size_t ecHalf)
      : f_(f), alg_(alg), key_(key), pub_(std::move(pub)), ecHalf_(ecHalf) {}
  ~BcryptKey() override {
    f_.destroyKey(key_);
    f_.close(alg_, 0);
  }
  PublicKey Public() const override { return pub_; }

  Result<der::Bytes> signSha256(der::View digest) override {
    BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
    void* padding = ecHalf_ ? nullptr : &pad;
    const ULONG flags = ecHalf_ ? 0 : BCRYPT_PAD_PKCS1;
    auto* hash = const_cast<UCHAR*>(digest.data());
    ULONG size = 0;
    NTSTATUS st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), nullptr, 0, &size, flags);
    if (st != 0) return fail(statusError("BCryptSignHash", st));
    if (ecHalf_) size = std::max<ULONG>(size, static_cast<ULONG>(2 * ecHalf_));
    der::Bytes sig(size);
    ULONG got = 0;
    st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), sig.data(), size, &got, flags);
    if (st == kBufferTooSmall) {  // a size query that under-reports; the real size came back
      sig.resize(got);
      st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), sig.data(), got, &got, flags);
    }
    if (st != 0) return fail(statusError("BCryptSignHash", st));
    sig.resize(got);
    if (!ecHalf_) return sig;
    const der::View rs(sig);
    return der::encodeSignatureSequence(rs.first(got / 2), rs.subspan(got / 2));
  }

 private:
  Functions f_;
  BCRYPT_ALG_HANDLE alg_;
  BCRYPT_KEY_HANDLE key_;
  PublicKey pub_;
  std::size_t ecHalf_;  // 0 for RSA
};

Result<std::unique_ptr<keys::RawKey>> import(SystemLibrary& lib, const wchar_t* algorithm, const wchar_t* blobType,
                                            SecretBytes& blob, PublicKey pub, std::size_t ecHalf) {
  auto f = functions(lib);
  if (!f) return unexpected<Error>(f.error());
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (const NTSTATUS st = f->open(&alg, algorithm, nullptr, 0); st != 0)
    return fail(statusError("BCryptOpenAlgorithmProvider", st));
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS st = f->import(alg, nullptr, blobType, &key, blob.data(), static_cast<ULONG>(blob.size()), 0);
  if (st != 0) {
    f->close(alg, 0);
    return fail(statusError("BCryptImportKeyPair", st));
  }
  return std::unique_ptr<keys::RawKey>(std::make_unique<BcryptKey>(*f, alg, key, std::move(pub), ecHalf));
}

template <class Header>
void putHeader(SecretBytes& blob, const Header& h) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
  blob.insert(blob.end(), p, p + sizeof h);
}

void putPadded(SecretBytes& blob, der::View v, std::size_t size) {
  blob.insert(blob.end(), size - std::min(size, v.size()), 0);
  blob.insert(blob.end(), v.begin(), v.end());
}

using namespace std::string_view_literals;

}  // namespace

Result<std::unique_ptr<keys::RawKey>> BcryptKeys::rsa(const keys::RsaMaterial& m) {
  BCRYPT_RSAKEY_BLOB h{};
  h.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  h.BitLength = static_cast<ULONG>(m.bits);
  h.cbPublicExp = static_cast<ULONG>(m.e.size());
  h.cbModulus = static_cast<ULONG>(m.n.size());
  h.cbPrime1 = static_cast<ULONG>(m.p.size());
  h.cbPrime2 = static_cast<ULONG>(m.q.size());
  SecretBytes blob;
  putHeader(blob, h);
  blob.insert(blob.end(), m.e.begin(), m.e.end());
  blob.insert(blob.end(), m.n.begin(), m.n.end());
  blob.insert(blob.end(), m.p.begin(), m.p.end());
  blob.insert(blob.end(), m.q.begin(), m.q.end());

  // SubjectPublicKeyInfo { { rsaEncryption, NULL }, BIT STRING RSAPublicKey }
  der::Bytes key = der::unsignedIntegerElement(m.n);
  const der::Bytes e = der::unsignedIntegerElement(m.e);
  key.insert(key.end(), e.begin(), e.end());
  key = der::encode(der::tag::Sequence, key);
  key.insert(key.begin(), 0);
  constexpr auto rsaAlg = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00"sv;
  der::Bytes spki(rsaAlg.begin(), rsaAlg.end());
  const der::Bytes bits = der::encode(der::tag::BitString, key);
  spki.insert(spki.end(), bits.begin(), bits.end());
  return import(bcrypt_, BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPRIVATE_BLOB, blob,
                {oid::Rsa, der::encode(der::tag::Sequence, spki)}, 0);
}

Result<std::unique_ptr<keys::RawKey>> BcryptKeys::ec(const keys::EcMaterial& m) {
  const wchar_t* algorithm = nullptr;
  ULONG magic = 0;
  std::string_view curveOid;
  switch (m.curve) {
    case keys::Curve::P256:
      algorithm = BCRYPT_ECDSA_P256_ALGORITHM, magic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
      curveOid = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;
      break;
    case keys::Curve::P384:
      algorithm = BCRYPT_ECDSA_P384_ALGORITHM, magic = BCRYPT_ECDSA_PRIVATE_P384_MAGIC;
      curveOid = "\x06\x05\x2b\x81\x04\x00\x22"sv;
      break;
    case keys::Curve::P521:
      algorithm = BCRYPT_ECDSA_P521_ALGORITHM, magic = BCRYPT_ECDSA_PRIVATE_P521_MAGIC;
      curveOid = "\x06\x05\x2b\x81\x04\x00\x23"sv;
      break;
    case keys::Curve::P224: return fail("bcrypt: P-224 keys are not supported on Windows");
  }
  const std::size_t size = keys::curveBytes(m.curve);
  // The key blob holds the public point beside the scalar.
  if (!m.publicPoint || m.publicPoint->size() != 1 + 2 * size || (*m.publicPoint)[0] != 0x04)
    return fail("bcrypt: the key holds no uncompressed public point, which Windows needs to import it");
  BCRYPT_ECCKEY_BLOB h{magic, static_cast<ULONG>(size)};
  SecretBytes blob;
  putHeader(blob, h);
  blob.insert(blob.end(), m.publicPoint->begin() + 1, m.publicPoint->end());
  putPadded(blob, m.scalar, size);

  constexpr auto ecAlg = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"sv;
  der::Bytes alg(ecAlg.begin(), ecAlg.end());
  alg.insert(alg.end(), curveOid.begin(), curveOid.end());
  der::Bytes spki = der::encode(der::tag::Sequence, alg);
  der::Bytes point{0};
  point.insert(point.end(), m.publicPoint->begin(), m.publicPoint->end());
  const der::Bytes bits = der::encode(der::tag::BitString, point);
  spki.insert(spki.end(), bits.begin(), bits.end());
  return import(bcrypt_, algorithm, BCRYPT_ECCPRIVATE_BLOB, blob,
                {oid::EcPublicKey, der::encode(der::tag::Sequence, spki)}, size);
}

Result<der::Bytes> BcryptKeys::ed25519Public(der::View) { return der::Bytes{}; }

}  // namespace velquor::windows
