/*
 * Turns parsed RSA and EC key material into signing keys held by CNG. Both paths look up the
 * bcrypt functions at run time, open an algorithm provider, lay the numbers out as a CNG key blob
 * and hand it to import, which makes a BcryptKey. Beside the blob each path builds the DER
 * SubjectPublicKeyInfo from the same numbers, since the key object answers for its public half
 * without asking CNG. A provider belongs to a Provider guard until the import succeeds, then to
 * the key.
 */
#include "platform/windows/crypto_bcrypt.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <utility>

#include "core/wipe.hpp"
#include "core/x509.hpp"
#include "keys/ec_point.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

// The one failure signSha256 answers with another try; other nonzero statuses become errors.
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);

// The types come from the SDK's own declarations, so a call that does not match its signature
// fails to compile although the address is found at run time.
struct Functions {
  decltype(::BCryptOpenAlgorithmProvider)* open;
  decltype(::BCryptSetProperty)* setProperty;
  decltype(::BCryptImportKeyPair)* import;
  decltype(::BCryptSignHash)* sign;
  decltype(::BCryptDestroyKey)* destroyKey;
  decltype(::BCryptCloseAlgorithmProvider)* close;
};

// All or nothing: a table is returned only with all six entries found, so its users need no null
// checks. With several missing, the first in the order of the checks is reported.
Result<Functions> functions(SystemLibrary& lib) {
  auto open = lib.function<decltype(::BCryptOpenAlgorithmProvider)>("BCryptOpenAlgorithmProvider");
  auto setProperty = lib.function<decltype(::BCryptSetProperty)>("BCryptSetProperty");
  auto import = lib.function<decltype(::BCryptImportKeyPair)>("BCryptImportKeyPair");
  auto sign = lib.function<decltype(::BCryptSignHash)>("BCryptSignHash");
  auto destroy = lib.function<decltype(::BCryptDestroyKey)>("BCryptDestroyKey");
  auto close = lib.function<decltype(::BCryptCloseAlgorithmProvider)>("BCryptCloseAlgorithmProvider");
  if (!open) return fail(open.error());
  if (!setProperty) return fail(setProperty.error());
  if (!import) return fail(import.error());
  if (!sign) return fail(sign.error());
  if (!destroy) return fail(destroy.error());
  if (!close) return fail(close.error());
  return Functions{*open, *setProperty, *import, *sign, *destroy, *close};
}

// One imported key with its algorithm provider, both closed with it.
class BcryptKey final : public keys::RawKey {
 public:
  // Takes over both handles. ecHalf is the byte length of one ECDSA signature half and also tells
  // the key types apart.
  BcryptKey(Functions f, BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE key, PublicKey pub, std::size_t ecHalf)
      : f_(f), alg_(alg), key_(key), pub_(std::move(pub)), ecHalf_(ecHalf) {}
  ~BcryptKey() override {
    // The key goes before the provider it was imported through.
    f_.destroyKey(key_);
    f_.close(alg_, 0);
  }
  PublicKey Public() const override { return pub_; }

  // Asks for the signature's size, signs, and for EC turns CNG's raw r and s into the DER form
  // that callers get.
  Result<der::Bytes> signSha256(der::View digest) override {
    BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
    // RSA needs the hash's name for the PKCS #1 v1.5 encoding; ECDSA takes no padding, and passing
    // any would be refused.
    void* padding = ecHalf_ ? nullptr : &pad;
    const ULONG flags = ecHalf_ ? 0 : BCRYPT_PAD_PKCS1;
    // The parameter is not const in the API, but the hash is only read.
    auto* hash = const_cast<UCHAR*>(digest.data());
    ULONG size = 0;
    NTSTATUS st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), nullptr, 0, &size, flags);
    if (st != 0) return fail(statusError("BCryptSignHash", st));
    // A raw EC signature is two halves, so the buffer is never smaller than that: with a half of
    // 32 bytes, at least 64.
    if (ecHalf_) size = std::max<ULONG>(size, static_cast<ULONG>(2 * ecHalf_));
    der::Bytes sig(size);
    ULONG got = 0;
    st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), sig.data(), size, &got, flags);
    if (st == kBufferTooSmall) {  // a size query that under-reports; the real size came back
      sig.resize(got);
      st = f_.sign(key_, padding, hash, static_cast<ULONG>(digest.size()), sig.data(), got, &got, flags);
    }
    if (st != 0) return fail(statusError("BCryptSignHash", st));
    // The buffer may be larger than what was written; for EC a wrong length would also put the
    // split below in the wrong place.
    sig.resize(got);
    if (!ecHalf_) return sig;
    const der::View rs(sig);
    // 64 bytes give r from the first 32 and s from the last 32.
    return der::encodeSignatureSequence(rs.first(got / 2), rs.subspan(got / 2));
  }

 private:
  Functions f_;
  BCRYPT_ALG_HANDLE alg_;
  BCRYPT_KEY_HANDLE key_;
  PublicKey pub_;
  std::size_t ecHalf_;  // 0 for RSA
};

// An algorithm provider, closed unless handed on to a key.
class Provider {
 public:
  explicit Provider(const Functions& f) : f_(f) {}
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    if (alg_) f_.close(alg_, 0);
  }
  // For calls that fill in the handle. Pass it only while the guard is empty, or swap through it,
  // since an overwritten handle is not closed.
  BCRYPT_ALG_HANDLE* out() { return &alg_; }
  BCRYPT_ALG_HANDLE get() const { return alg_; }
  // Leaves null behind, so the destructor does not close what the key now owns.
  BCRYPT_ALG_HANDLE release() { return std::exchange(alg_, nullptr); }

 private:
  // Only a reference: the table has to outlive this guard.
  const Functions& f_;
  BCRYPT_ALG_HANDLE alg_ = nullptr;
};

// On failure the provider stays with the caller's guard, which closes it; on success the new key
// owns it. ecHalf is 0 for RSA.
Result<std::unique_ptr<keys::RawKey>> import(const Functions& f, Provider& alg, const wchar_t* blobType,
                                            SecretBytes& blob, PublicKey pub, std::size_t ecHalf) {
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS st = f.import(alg.get(), nullptr, blobType, &key, blob.data(), static_cast<ULONG>(blob.size()), 0);
  if (st != 0) return fail(statusError("BCryptImportKeyPair", st));
  return std::unique_ptr<keys::RawKey>(std::make_unique<BcryptKey>(f, alg.release(), key, std::move(pub), ecHalf));
}

template <class Header>
void putHeader(SecretBytes& blob, const Header& h) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
  blob.insert(blob.end(), p, p + sizeof h);
}

// Pads on the left, as big-endian numbers need: 31 bytes for a size of 32 get one zero in front.
// The min keeps the unsigned subtraction from wrapping when v is longer.
void putPadded(SecretBytes& blob, der::View v, std::size_t size) {
  blob.insert(blob.end(), size - std::min(size, v.size()), 0);
  blob.insert(blob.end(), v.begin(), v.end());
}

using namespace std::string_view_literals;

}  // namespace

Result<std::unique_ptr<keys::RawKey>> BcryptKeys::rsa(const keys::RsaMaterial& m) {
  BCRYPT_RSAKEY_BLOB h{};
  // This blob type carries no private exponent: CNG works it out from the primes. The numbers must
  // follow the header in the order e, n, p, q, with the lengths given in it.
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
  // A BIT STRING's content starts with its count of unused bits, here none.
  key.insert(key.begin(), 0);
  constexpr auto rsaAlg = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00"sv;
  der::Bytes spki(rsaAlg.begin(), rsaAlg.end());
  const der::Bytes bits = der::encode(der::tag::BitString, key);
  spki.insert(spki.end(), bits.begin(), bits.end());
  auto f = functions(bcrypt_);
  if (!f) return fail(f.error());
  // Declared after f, so it is destroyed first, while the table it refers to still exists.
  Provider alg(*f);
  if (const NTSTATUS st = f->open(alg.out(), BCRYPT_RSA_ALGORITHM, nullptr, 0); st != 0)
    return fail(statusError("BCryptOpenAlgorithmProvider", st));
  return import(*f, alg, BCRYPT_RSAPRIVATE_BLOB, blob, {oid::Rsa, der::encode(der::tag::Sequence, spki)}, 0);
}

Result<std::unique_ptr<keys::RawKey>> BcryptKeys::ec(const keys::EcMaterial& m) {
  // Every curve by its name (Windows 10 on); where CNG has no named curves
  // (Wine), the fixed-curve algorithms of P-256, P-384 and P-521.
  const wchar_t* fixed = nullptr;
  ULONG fixedMagic = 0;
  // P-224 has no fixed algorithm, so fixed stays null and the fallback below ends in an error.
  switch (m.curve) {
    case keys::Curve::P224: break;
    case keys::Curve::P256: fixed = BCRYPT_ECDSA_P256_ALGORITHM, fixedMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC; break;
    case keys::Curve::P384: fixed = BCRYPT_ECDSA_P384_ALGORITHM, fixedMagic = BCRYPT_ECDSA_PRIVATE_P384_MAGIC; break;
    case keys::Curve::P521: fixed = BCRYPT_ECDSA_P521_ALGORITHM, fixedMagic = BCRYPT_ECDSA_PRIVATE_P521_MAGIC; break;
  }
  const keys::CurveInfo& info = keys::curveInfo(m.curve);
  const der::Bytes curveOid = der::encode(der::tag::Oid, der::Bytes(info.oidContent.begin(), info.oidContent.end()));
  const std::size_t size = keys::curveBytes(m.curve);
  // The key blob holds the public point beside the scalar, and CNG has no
  // call that derives it: a key file that leaves it out (RFC 5915 allows
  // that) has it computed here.
  der::Bytes derived;
  if (!m.publicPoint) {
    auto point = keys::ecPublicPoint(m.curve, m.scalar);
    if (!point) return fail(point.error());
    derived = std::move(*point);
  }
  const der::Bytes& publicPoint = m.publicPoint ? *m.publicPoint : derived;
  // For P-256 that is 1 + 2 * 32 = 65 bytes. The blob below drops the first byte and relies on X
  // and Y having exactly this size.
  if (publicPoint.size() != 1 + 2 * size || publicPoint[0] != 0x04)
    return fail("bcrypt: the key's public point is not an uncompressed point of its curve");
  auto f = functions(bcrypt_);
  if (!f) return fail(f.error());

  Provider alg(*f);
  ULONG magic = BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC;
  NTSTATUS st = f->open(alg.out(), L"ECDSA", nullptr, 0);
  // Names the step being tried, so that the error says which of the two failed.
  const char* call = "BCryptOpenAlgorithmProvider(ECDSA)";
  if (st == 0) {
    call = "BCryptSetProperty(ECCCurveName)";
    const std::wstring curve = wide(info.cngName);
    // The length is in bytes and counts the terminating NUL: a name of 8 characters gives (8 + 1)
    // * 2 = 18.
    st = f->setProperty(alg.get(), L"ECCCurveName", reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(curve.c_str())),
                        static_cast<ULONG>((curve.size() + 1) * sizeof(wchar_t)), 0);
  }
  if (st != 0) {
    if (!fixed)
      return fail(statusError(std::string(call) + ": this system's CNG has no named curves, which a P-224 key "
                                  "needs (Windows 10 or later)",
                              st));
    Provider fixedAlg(*f);
    if (const NTSTATUS opened = f->open(fixedAlg.out(), fixed, nullptr, 0); opened != 0)
      return fail(statusError("BCryptOpenAlgorithmProvider", opened));
    // The guards trade handles: alg goes on with the fixed-curve provider, and the one without
    // named curves, if it opened at all, is closed at the end of this block.
    std::swap(*alg.out(), *fixedAlg.out());
    // The blob's magic has to match the provider: the generic one goes with a named curve, this
    // one with the fixed algorithm.
    magic = fixedMagic;
  }
  BCRYPT_ECCKEY_BLOB h{magic, static_cast<ULONG>(size)};
  SecretBytes blob;
  putHeader(blob, h);
  blob.insert(blob.end(), publicPoint.begin() + 1, publicPoint.end());
  // X, Y and the scalar each fill size bytes, so a scalar stored without its leading zeros is
  // padded back.
  putPadded(blob, m.scalar, size);

  constexpr auto ecAlg = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"sv;
  der::Bytes algId(ecAlg.begin(), ecAlg.end());
  // The curve's identifier is the algorithm's parameter, which tells a reader of the public key
  // which curve the point is on.
  algId.insert(algId.end(), curveOid.begin(), curveOid.end());
  der::Bytes spki = der::encode(der::tag::Sequence, algId);
  der::Bytes point{0};
  // Here the point keeps its leading 0x04, unlike in the blob.
  point.insert(point.end(), publicPoint.begin(), publicPoint.end());
  const der::Bytes bits = der::encode(der::tag::BitString, point);
  spki.insert(spki.end(), bits.begin(), bits.end());
  return import(*f, alg, BCRYPT_ECCPRIVATE_BLOB, blob, {oid::EcPublicKey, der::encode(der::tag::Sequence, spki)},
                size);
}

Result<der::Bytes> BcryptKeys::ed25519Public(der::View) { return der::Bytes{}; }

}  // namespace velquor::windows
