#include "keys/from_files.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/base64.hpp"
#include "pki.hpp"
#include "platform/posix/crypto_openssl.hpp"
#include "support/fakes.hpp"

namespace velquor {
namespace {

using testpki::KeyForm;
using testpki::KeyType;

bool verifies(const testpki::Key& key, const der::Bytes& digest, const der::Bytes& sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_verify_init(ctx.get());
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// Re-labels the first PEM block.
std::string relabel(const std::string& pem, const std::string& label) {
  const auto bodyStart = pem.find('\n') + 1;
  const auto bodyEnd = pem.find("-----END");
  return "-----BEGIN " + label + "-----\n" + pem.substr(bodyStart, bodyEnd - bodyStart) + "-----END " + label +
         "-----\n";
}

class FromFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = testpki::makeKey(KeyType::P256);
    cert = testpki::makeCert(key, testpki::CertProfile{});
    fs.files["cert.pem"] = {testpki::certPem(cert), 0600};
  }
  Result<KeyAndCertificate> load(const std::string& keyText, const std::string& certPath = "cert.pem") {
    fs.files["key.pem"] = {keyText, 0600};
    return fromFiles(certPath, "key.pem", fs, backend);
  }
  testpki::Key key;
  testpki::Cert cert;
  testing::FakeFileSystem fs;
  posix::OpenSslKeys backend;
  testing::FakeRandom random;
  const der::Bytes digest = der::Bytes(32, 0xA5);
};

TEST_F(FromFilesTest, EveryKeyFormSignsVerifiably) {
  struct Case {
    KeyType type;
    KeyForm form;
    const char* label;  // empty: as OpenSSL wrote it
  };
  const Case cases[] = {
      {KeyType::Rsa2048, KeyForm::Pkcs8, ""},
      {KeyType::Rsa2048, KeyForm::Pkcs1, ""},
      {KeyType::P256, KeyForm::Pkcs8, ""},
      {KeyType::P256, KeyForm::Sec1, ""},
      {KeyType::P224, KeyForm::Sec1, ""},
      {KeyType::P384, KeyForm::Pkcs8, ""},
      {KeyType::P256, KeyForm::Sec1NoPublic, ""},  // the optional public point left out
      {KeyType::P521, KeyForm::Pkcs8NoPublic, ""},
      {KeyType::Rsa2048, KeyForm::Pkcs1, "PRIVATE KEY"},  // the label does not choose the form
      {KeyType::P256, KeyForm::Pkcs8, "EC PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    const auto k = testpki::makeKey(c.type);
    std::string pem = testpki::keyPem(k, c.form);
    if (*c.label) pem = relabel(pem, c.label);
    auto loaded = load(pem);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto sig = loaded->signer->Sign(random, digest, Hash::Sha256);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_TRUE(verifies(k, digest, *sig)) << static_cast<int>(c.type);
    EXPECT_EQ(random.reads, 0);
  }
}

TEST_F(FromFilesTest, RsaIsDeterministicAndEcdsaIsNot) {
  const auto rsa = testpki::makeKey(KeyType::Rsa2048);
  auto r = load(testpki::keyPem(rsa, KeyForm::Pkcs8));
  ASSERT_TRUE(r);
  const auto s1 = r->signer->Sign(random, digest, Hash::Sha256), s2 = r->signer->Sign(random, digest, Hash::Sha256);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 256u);
  auto e = load(testpki::keyPem(key, KeyForm::Sec1));
  ASSERT_TRUE(e);
  const auto e1 = e->signer->Sign(random, digest, Hash::Sha256), e2 = e->signer->Sign(random, digest, Hash::Sha256);
  EXPECT_NE(*e1, *e2);
  EXPECT_EQ((*e1)[0], 0x30);
  EXPECT_EQ(e->signer->Public().algorithm, oid::EcPublicKey);
}

TEST_F(FromFilesTest, KeysThatLoadButRefuseToSign) {
  auto small = load(testpki::keyPem(testpki::makeKey(KeyType::Rsa512), KeyForm::Pkcs1));
  ASSERT_TRUE(small) << small.error().message();
  const auto refused = small->signer->Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("512-bit"), std::string::npos);

  auto ed = load(testpki::keyPem(testpki::makeKey(KeyType::Ed25519), KeyForm::Pkcs8));
  ASSERT_TRUE(ed) << ed.error().message();
  EXPECT_FALSE(ed->signer->Sign(random, digest, Hash::Sha256));
  EXPECT_EQ(ed->signer->Public().algorithm, oid::Ed25519);

  auto ok = load(testpki::keyPem(key, KeyForm::Pkcs8));
  EXPECT_FALSE(ok->signer->Sign(random, der::Bytes(31, 1), Hash::Sha256));
  EXPECT_FALSE(ok->signer->Sign(random, digest, Hash::Sha384));
}

TEST_F(FromFilesTest, KeyFileErrors) {
  const std::string certPem = testpki::certPem(cert);
  const auto x25519 = testpki::keyPem(testpki::makeKey(KeyType::X25519), KeyForm::Pkcs8);
  const auto k1 = testpki::keyPem(testpki::makeKey(KeyType::Secp256k1), KeyForm::Pkcs8);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_128_cbc(), "pw", 2, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string encrypted(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  const auto headers =
      std::string("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n") +
      base64::encode(der::Bytes{0x30, 0x03, 0x02, 0x01, 0x05}) + "\n-----END EC PRIVATE KEY-----\n";
  const std::pair<std::string, std::string> cases[] = {
      {testpki::certDer(cert), "key.pem: not PEM"},
      {"", "key.pem: not PEM"},
      {x25519, "key.pem: not a signing key"},
      {certPem + testpki::keyPem(key, KeyForm::Pkcs8), "key.pem: x509: failed to parse EC private key"},
      {headers, "key.pem: x509: failed to parse EC private key"},
      {k1, "key.pem: x509: failed to parse EC private key"},
      {encrypted, "key.pem: x509: failed to parse EC private key"},
  };
  for (const auto& [text, prefix] : cases) {
    const auto r = load(text);
    ASSERT_FALSE(r) << prefix;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
}

TEST_F(FromFilesTest, CertificateFileRulesAndErrorOrder) {
  const auto der = testpki::certDer(cert);
  fs.files["cert.der"] = {der, 0600};
  auto fromDer = load(testpki::keyPem(key, KeyForm::Pkcs8), "cert.der");
  ASSERT_TRUE(fromDer);
  EXPECT_EQ(fromDer->certificate.der, der::Bytes(der.begin(), der.end()));

  testpki::CertProfile otherProfile;
  otherProfile.subject = "CN=Other";
  const auto other = testpki::makeCert(testpki::makeKey(KeyType::P256), otherProfile);
  fs.files["chain.pem"] = {"Issued for testing\n" + testpki::certPem(cert) + testpki::certPem(other), 0600};
  auto chain =
      load(testpki::keyPem(testpki::makeKey(KeyType::P256), KeyForm::Pkcs8), "chain.pem");  // another key loads
  ASSERT_TRUE(chain);
  EXPECT_EQ(nameString(chain->certificate.subject), "CN=Test Signer");

  fs.files["long.der"] = {der + "x", 0600};
  fs.files["key-first.pem"] = {testpki::keyPem(key, KeyForm::Pkcs8), 0600};
  fs.reads.clear();
  EXPECT_EQ(load("junk", "long.der").error().message(), "long.der: x509: trailing data after the certificate");
  EXPECT_TRUE(load("junk", "key-first.pem").error().message().starts_with("key-first.pem: x509: malformed"));
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"long.der", "key-first.pem"}));  // the key file was never read

  EXPECT_EQ(load("junk", "missing.pem").error().message(), "open missing.pem: no such file or directory");
  EXPECT_EQ(fromFiles("missing.pem", "", fs, backend).error().message(), "-cert-file needs -key-file");
}

// Read again at a reload, the key must be the certificate's, in every key
// form: a renewal half written keeps the pair in use.
TEST_F(FromFilesTest, AReloadTakesOnlyTheCertificatesOwnKey) {
  FileKeySource source("cert.pem", "key.pem", fs, backend);
  const struct {
    testpki::Key key;
    KeyForm form;
    const char* error;  // empty: taken
  } cases[] = {
      {key, KeyForm::Pkcs8, ""},
      {key, KeyForm::Sec1, ""},
      {testpki::makeKey(KeyType::P256), KeyForm::Pkcs8, "key.pem: the key is not the certificate's"},
      {testpki::makeKey(KeyType::Rsa2048), KeyForm::Pkcs1,
       "key.pem: the key is an RSA key and the certificate's an EC one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs.files["key.pem"] = {testpki::keyPem(c.key, c.form), 0600};
    auto pair = source.open();
    if (*c.error) {
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().message(), c.error);
    } else {
      ASSERT_TRUE(pair) << pair.error().message();
    }
  }
  const auto rsa = testpki::makeKey(KeyType::Rsa2048);
  fs.files["cert.pem"] = {testpki::certPem(testpki::makeCert(rsa, testpki::CertProfile{})), 0600};
  fs.files["key.pem"] = {testpki::keyPem(rsa, KeyForm::Pkcs1), 0600};
  EXPECT_TRUE(source.open());
  EXPECT_FALSE(source.choosesAgain());
}

}  // namespace
}  // namespace velquor
