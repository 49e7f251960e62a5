#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velquor::testpki {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Key makeKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::Rsa2048: k = EVP_RSA_gen(2048); break;
    case KeyType::Rsa512: k = EVP_RSA_gen(512); break;
    case KeyType::P256: k = EVP_EC_gen("P-256"); break;
    case KeyType::P224: k = EVP_EC_gen("P-224"); break;
    case KeyType::P384: k = EVP_EC_gen("P-384"); break;
    case KeyType::P521: k = EVP_EC_gen("P-521"); break;
    case KeyType::Secp256k1: k = EVP_EC_gen("secp256k1"); break;
    case KeyType::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyType::X25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"); break;
  }
  require(k != nullptr, "key generation");
  return Key(k, EVP_PKEY_free);
}

Cert makeCert(const Key& key, const CertProfile& profile, const Key& issuerKey, const Cert& issuer) {
  Cert cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
  const long from = profile.validSeconds ? profile.startOffsetSeconds : profile.startOffsetDays * 86400;
  const long length = profile.validSeconds ? profile.validSeconds : profile.validDays * 86400;
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), from + length);
  X509_set_pubkey(x, key.get());

  const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> owned(
      profile.name ? X509_NAME_dup(profile.name.get()) : X509_NAME_new(), X509_NAME_free);
  X509_NAME* name = owned.get();
  std::string rest = profile.name ? "" : profile.subject;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string part = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const auto eq = part.find('=');
    require(eq != std::string::npos, "subject syntax");
    require(X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0) == 1,
            "subject entry");
  }
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    require(ext != nullptr, "extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (profile.ca) addExt(NID_basic_constraints, "critical,CA:TRUE");
  std::string san;
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on a
  // literal added before a string.
  const auto append = [](std::string& list, const char* kind, const std::string& item) {
    if (!list.empty()) list += ',';
    list += kind;
    list += item;
  };
  for (const auto& d : profile.dnsNames) append(san, "DNS:", d);
  for (const auto& ip : profile.ipAddresses) append(san, "IP:", ip);
  if (!san.empty()) addExt(NID_subject_alt_name, san);
  if (profile.keyUsage >= 0) {
    std::string ku;
    const std::pair<int, const char*> names[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"},
                                                 {KU_NON_REPUDIATION, "nonRepudiation"},
                                                 {KU_KEY_CERT_SIGN, "keyCertSign"}};
    for (const auto& [bit, label] : names)
      if (profile.keyUsage & bit) append(ku, "", label);
    if (!ku.empty()) addExt(NID_key_usage, "critical," + ku);
  }
  const Key& signer = issuerKey ? issuerKey : key;
  const int id = EVP_PKEY_get_id(signer.get());
  const EVP_MD* md = (id == EVP_PKEY_ED25519) ? nullptr : EVP_sha256();
  require(X509_sign(x, signer.get(), md) > 0, "certificate signature");
  return cert;
}

// Pkcs1 and Sec1 both ask for the type-specific structure; the key's own type decides which of
// them comes out.
std::string keyPem(const Key& key, KeyForm form) {
  const bool pkcs8 = form == KeyForm::Pkcs8 || form == KeyForm::Pkcs8NoPublic;
  const char* structure = pkcs8 ? "PrivateKeyInfo" : "type-specific";
  const Key copy(EVP_PKEY_dup(key.get()), EVP_PKEY_free);  // the point left out of this copy alone
  require(copy != nullptr, "key copy");
  if (form == KeyForm::Sec1NoPublic || form == KeyForm::Pkcs8NoPublic)
    require(EVP_PKEY_set_int_param(copy.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0) == 1, "EC key without its point");
  const std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(copy.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                    "PEM", structure, nullptr),
      OSSL_ENCODER_CTX_free);
  // A context can come back with no encoder in it when the key type lacks the structure, so the
  // count is checked too.
  require(ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0, "key encoder");
  unsigned char* data = nullptr;
  std::size_t len = 0;
  require(OSSL_ENCODER_to_data(ctx.get(), &data, &len) == 1, "key encoding");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string certPem(const Cert& cert) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::vector<std::string> privateParts(const Key& key) {
  std::vector<std::string> parts;
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key.get(), &der);
  require(n > 0, "private key DER");
  parts.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // Numbers a key type does not have are skipped: an RSA key gives d and its two primes, an EC key
  // its scalar.
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_PRIV_KEY}) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) continue;
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_clear_free(bn);
    parts.push_back(std::move(bytes));
  }
  std::size_t rawLen = 0;
  // Ed25519 and X25519 keep the private key as raw bytes, not as a number. The first call only
  // asks for the length.
  if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &rawLen) == 1) {
    std::string raw(rawLen, '\0');
    EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &rawLen);
    parts.push_back(std::move(raw));
  }
  return parts;
}

std::string certDer(const Cert& cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert.get(), &buf);
  require(n > 0, "certificate DER");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Replaces a file that exists; its directory must be there already. A failed open leaves the
// stream bad, so the check after the insertion reports it.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  require(static_cast<bool>(f), ("writing " + path).c_str());
}

void writeKeyFile(const std::string& path, const std::string& data) {
  writeFile(path, data);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The CA's key signs both leaf certificates and is not written, so nothing more can be signed
// under ca.pem once this returns. dir must exist.
DemoFiles writeDemoPki(const std::string& dir) {
  const Key caKey = makeKey(KeyType::P256);
  CertProfile caProfile;
  caProfile.subject = "CN=Velquor Test CA,O=Velquor Test";
  caProfile.ca = true;
  caProfile.keyUsage = KU_KEY_CERT_SIGN;
  const Cert ca = makeCert(caKey, caProfile);

  const Key serverKey = makeKey(KeyType::P256);
  CertProfile serverProfile;
  serverProfile.subject = "CN=localhost";
  serverProfile.dnsNames = {"localhost"};
  serverProfile.ipAddresses = {"127.0.0.1"};
  const Cert server = makeCert(serverKey, serverProfile, caKey, ca);

  const Key signerKey = makeKey(KeyType::Rsa2048);
  CertProfile signerProfile;
  signerProfile.subject = "CN=Demo Seal,O=Demo Company Ltd,C=GB";
  signerProfile.keyUsage = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
  const Cert signer = makeCert(signerKey, signerProfile, caKey, ca);

  // The order follows the members of DemoFiles, as the initialisers carry no names.
  DemoFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/seal.pem", dir + "/seal.key"};
  writeFile(f.caCert, certPem(ca));
  writeFile(f.serverCert, certPem(server));
  writeKeyFile(f.serverKey, keyPem(serverKey, KeyForm::Pkcs8));
  writeFile(f.signerCert, certPem(signer));
  writeKeyFile(f.signerKey, keyPem(signerKey, KeyForm::Pkcs8));
  return f;
}

}  // namespace velquor::testpki
