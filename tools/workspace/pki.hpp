#pragma once
// Keys and certificates made at test time: a test CA, a server certificate
// for 127.0.0.1 and localhost, and signing certificates in every key form.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace velquor::testpki {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

enum class KeyType { Rsa2048, Rsa512, P256, P224, P384, P521, Ed25519, X25519, Secp256k1 };
Key makeKey(KeyType type);

struct CertProfile {
  std::string subject = "CN=Test Signer";  // "CN=...,O=..." (no escaped commas)
  long validDays = 365;
  long startOffsetDays = 0;  // negative: starts in the past
  // For certificates of minutes: when validSeconds is set, these are used
  // instead of the days.
  long validSeconds = 0;
  long startOffsetSeconds = 0;
  bool ca = false;
  std::vector<std::string> dnsNames, ipAddresses;
  int keyUsage = -1;                // X509v3 key usage bits as OpenSSL's KU_* flags; -1: none
  std::shared_ptr<X509_NAME> name;  // used instead of subject when set
};

// Signed by issuer (self-signed when issuer is null).
Cert makeCert(const Key& key, const CertProfile& profile, const Key& issuerKey = nullptr, const Cert& issuer = nullptr);

// Sec1NoPublic and Pkcs8NoPublic: an EC key without its optional public
// point, which a key file may leave out (RFC 5915).
enum class KeyForm { Pkcs8, Pkcs1, Sec1, Sec1NoPublic, Pkcs8NoPublic };
std::string keyPem(const Key& key, KeyForm form);
std::string certPem(const Cert& cert);
// The private key as byte strings a leak would show: its PKCS#8 DER and its
// secret numbers (RSA d, p, q; the EC scalar; the EdDSA/X25519 private key).
std::vector<std::string> privateParts(const Key& key);
std::string certDer(const Cert& cert);

// Writes text to a file, failing loudly.
void writeFile(const std::string& path, const std::string& data);
// A private key's file: its owner's alone (mode 0600), as a user keeps one.
void writeKeyFile(const std::string& path, const std::string& data);

// What the demo and the tests need on disk, under dir.
struct DemoFiles {
  std::string caCert, serverCert, serverKey, signerCert, signerKey;
};
DemoFiles writeDemoPki(const std::string& dir);

}  // namespace velquor::testpki
