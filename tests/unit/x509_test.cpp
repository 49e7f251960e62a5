/*
 * Checks certificate parsing, the printed form of names, SHA-1 thumbprints and the DER form of
 * signatures. Most certificates are built with OpenSSL, turned into DER and read back through
 * parseCertificate, so what is expected comes from an encoder other than the code under test. The
 * name tests go through nameOf and certWithSubject, which turn a short list of attributes into a
 * parsed certificate. Malformed input is made by altering the bytes of a good certificate or
 * written out by hand.
 */
#include "core/x509.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "core/calendar.hpp"
#include "core/sha1.hpp"
#include "core/text.hpp"
#include "pki.hpp"

namespace velquor {
namespace {

using testpki::CertProfile;

der::Bytes bytesOf(const std::string& s) { return der::Bytes(s.begin(), s.end()); }

struct Entry {
  const char* field;
  const char* value;
  int set = -1;  // 0: joins the previous RDN
  int type = MBSTRING_UTF8;
};

std::shared_ptr<X509_NAME> nameOf(std::initializer_list<Entry> entries) {
  std::shared_ptr<X509_NAME> n(X509_NAME_new(), X509_NAME_free);
  for (const auto& e : entries) {
    // A joining entry goes in just before the last one, and set 1 gives it the RDN of the entry it
    // precedes. Any other is appended (loc -1) with set 0, which opens an RDN of its own.
    const int loc = e.set == 0 ? X509_NAME_entry_count(n.get()) - 1 : -1;
    EXPECT_EQ(X509_NAME_add_entry_by_txt(n.get(), e.field, e.type, reinterpret_cast<const unsigned char*>(e.value), -1,
                                         loc, e.set == 0 ? 1 : 0),
              1);
  }
  return n;
}

Certificate certWithSubject(std::shared_ptr<X509_NAME> name) {
  CertProfile profile;
  profile.name = std::move(name);
  const auto key = testpki::makeKey(testpki::KeyType::P256);
  const auto der = bytesOf(testpki::certDer(testpki::makeCert(key, profile)));
  auto cert = parseCertificate(der);
  EXPECT_TRUE(cert) << cert.error().message();
  return *cert;
}

TEST(NameString, FixedOrderMultiValuesAndOtherAttributesLast) {
  const auto cert = certWithSubject(nameOf({
      {"C", "GB"},
      {"ST", "Kent"},
      {"L", "Dover"},
      {"O", "First Org"},
      {"O", "Second Org"},
      {"OU", "Seals"},
      {"organizationIdentifier", "VATGB-1"},
      {"CN", "Old Name"},
      {"CN", "Seal"},
      {"serialNumber", "42"},
      {"emailAddress", "a@b.c", -1, MBSTRING_ASC},
      {"postalCode", "CT1"},
      {"street", "1 High St"},
  }));
  EXPECT_EQ(nameString(cert.subject),
            "SERIALNUMBER=42,CN=Seal,OU=Seals,O=First Org+O=Second Org,POSTALCODE=CT1,STREET=1 High St,L=Dover,"
            "ST=Kent,C=GB,1.2.840.113549.1.9.1=#16056140622e63,2.5.4.97=#0c0756415447422d31");
  EXPECT_EQ(cert.commonName(), "Seal");
}

TEST(NameString, EscapesSpecialCharacters) {
  // A space is escaped at either end and # in front; inside the value both stay as they are, as in
  // "#first #inner".
  const std::pair<const char*, const char*> cases[] = {
      {"Kestrel, Inc.", "O=Kestrel\\, Inc."},
      {"a+b\"c\\d<e>f;g", "O=a\\+b\\\"c\\\\d\\<e\\>f\\;g"},
      {" lead and trail ", "O=\\ lead and trail\\ "},
      {"#first #inner", "O=\\#first #inner"},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(nameString(certWithSubject(nameOf({{"O", value}})).subject), want) << value;
}

TEST(NameString, RdnSetsDoNotChangeTheOrder) {
  // O shares CN's RDN here, yet the two are still parted by a comma: the plus is for repeated
  // values of one attribute.
  const auto cert = certWithSubject(nameOf({{"CN", "Seal"}, {"O", "Org", 0}}));
  EXPECT_EQ(nameString(cert.subject), "CN=Seal,O=Org");
}

TEST(ParseCertificate, ReadsValidityKeyUsageAndKey) {
  CertProfile profile;
  profile.subject = "CN=Seal";
  profile.validDays = 10;
  profile.keyUsage = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
  const auto key = testpki::makeKey(testpki::KeyType::Rsa2048);
  const auto x = testpki::makeCert(key, profile);
  auto cert = parseCertificate(bytesOf(testpki::certDer(x)));
  ASSERT_TRUE(cert) << cert.error().message();
  // The parsed usage has X.509's bit n at 1 << n: digitalSignature is bit 0 and nonRepudiation bit
  // 1, so 1 + 2 = 3, unlike OpenSSL's KU_ constants.
  EXPECT_EQ(cert->keyUsage, 3u);
  EXPECT_EQ(cert->notAfter - cert->notBefore, 10 * 86400);
  EXPECT_EQ(cert->publicKeyAlgorithm, oid::Rsa);
  EXPECT_EQ(formatDateUtc(cert->notAfter), formatDateUtc(cert->notBefore + 10 * 86400));
  EXPECT_EQ(nameString(cert->issuer), "CN=Seal");
}

TEST(ParseCertificate, RefusesTrailingAndTruncatedBytes) {
  const auto key = testpki::makeKey(testpki::KeyType::P256);
  auto der = bytesOf(testpki::certDer(testpki::makeCert(key, CertProfile{})));
  auto longer = der;
  longer.push_back(0);
  EXPECT_EQ(parseCertificate(longer).error().message(), "x509: trailing data after the certificate");
  const der::Bytes shorter(der.begin(), der.end() - 1);
  EXPECT_FALSE(parseCertificate(shorter));
  EXPECT_FALSE(parseCertificate(der::Bytes{}));
  EXPECT_FALSE(parseCertificate(der::Bytes{0x30, 0x80, 0x00, 0x00}));  // indefinite length
}

TEST(Sha1, StandardVectorsAndTheThumbprint) {
  // The 56-byte input leaves no room for the padding byte and the 8-byte length in its 64-byte
  // block (56 + 1 + 8 = 65), so it takes a second one. The 1000 bytes run over 16 blocks.
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::hexLower(sha1(bytesOf(in))), want) << in.size();

  const auto key = testpki::makeKey(testpki::KeyType::P256);
  const auto x = testpki::makeCert(key, CertProfile{});
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha1(), md, &n);
  EXPECT_EQ(thumbprint(*parseCertificate(bytesOf(testpki::certDer(x)))), text::hexLower(std::span(md, n)));
}

TEST(EncodeSignatureSequence, MinimalIntegers) {
  // Leading zeros of r are dropped, and s gets one because its top bit would make it negative. The
  // content is then 3 + 5 = 8 bytes. An empty number is written as zero, not as an INTEGER without
  // content.
  const der::Bytes r{0x00, 0x00, 0x7F}, s{0x80, 0x01};
  EXPECT_EQ(der::encodeSignatureSequence(r, s),
            (der::Bytes{0x30, 0x08, 0x02, 0x01, 0x7F, 0x02, 0x03, 0x00, 0x80, 0x01}));
  EXPECT_EQ(der::encodeSignatureSequence({}, {}), (der::Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
}

}  // namespace
}  // namespace velquor
