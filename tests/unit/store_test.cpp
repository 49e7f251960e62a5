#include "keys/store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>

#include "core/text.hpp"
#include "pki.hpp"
#include "support/fake_store.hpp"
#include "support/fakes.hpp"

namespace velquor::keys {
namespace {

using testing::ScriptedStore;
using testing::StoreAnswer;

constexpr const char* kNone = "no certificate with a key in the certificate store: plug in the e-seal token and try again";

// The certificates the stores of these tests hold, by name.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto key = testpki::makeKey(testpki::KeyType::P256);
    auto make = [&](const std::string& subject, int keyUsage, long startDays = 0, long days = 365) {
      testpki::CertProfile p;
      p.subject = subject;
      p.keyUsage = keyUsage;
      p.startOffsetDays = startDays;
      p.validDays = days;
      return testpki::certDer(testpki::makeCert(key, p));
    };
    certs_ = new std::map<std::string, std::string>{
        {"alpha", make("CN=Alpha Seal,O=Kestrel Ltd", KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE)},
        {"beta", make("CN=Beta Seal,O=Other", -1)},
        {"gamma", make("CN=Gamma Seal,O=Other", KU_NON_REPUDIATION)},
        {"plain", make("CN=Plain Seal,O=Other", KU_DIGITAL_SIGNATURE)},
        {"expired", make("CN=Old Seal,O=Kestrel Ltd", KU_NON_REPUDIATION, -30, 10)},
        {"future", make("CN=Future Seal,O=Other", KU_NON_REPUDIATION, 30, 365)},
        {"nameless", make("O=No Name", -1)},
        {"umlaut", make("CN=\xC3\x84RGER Seal,O=Other", -1)},
        {"garbage", std::string("\x30\x03\x02\x01\x01", 5)},
    };
    testpki::CertProfile rsa;
    rsa.subject = "CN=RSA Seal";
    (*certs_)["rsa"] = testpki::certDer(testpki::makeCert(testpki::makeKey(testpki::KeyType::Rsa2048), rsa));
    // Issued by a CA whose name holds the word, and a name with a comma.
    const auto caKey = testpki::makeKey(testpki::KeyType::P256);
    testpki::CertProfile ca;
    ca.subject = "CN=Kestrel Issuing CA";
    ca.ca = true;
    const auto caCert = testpki::makeCert(caKey, ca);
    testpki::CertProfile issued;
    issued.subject = "CN=Issued Seal,O=Other";
    (*certs_)["issued"] = testpki::certDer(testpki::makeCert(key, issued, caKey, caCert));
    std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Kestrel, Inc."), -1, -1, 0);
    testpki::CertProfile comma;
    comma.name = name;
    (*certs_)["comma"] = testpki::certDer(testpki::makeCert(key, comma));
  }
  static void TearDownTestSuite() { delete certs_; }

  static der::Bytes der(const std::string& name) {
    const auto& s = certs_->at(name);
    return der::Bytes(s.begin(), s.end());
  }
  static std::string thumb(const std::string& name) { return thumbprint(*parseCertificate(der(name))); }

  void SetUp() override {
    clock.time.unixMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }

  // A store that opens, holding these certificates.
  void holds(const std::vector<std::string>& names) {
    for (const auto& n : names) store.certs.push_back(der(n));
    StoreAnswer opened;
    opened.handle = 7;
    store.expect("openSystemStore(\"MY\")", opened);
  }

  static inline std::map<std::string, std::string>* certs_ = nullptr;
  ScriptedStore store;
  testing::FixedClock clock;
};

StoreAnswer ok() { return {}; }
StoreAnswer needsUser() { return ScriptedStore::failing(kNteSilentContext, "the operation requires user interaction"); }
StoreAnswer noKey() { return ScriptedStore::failing(kNteNoKey, "key does not exist"); }

TEST_F(StoreTest, ChoosesTheOneCertificateThatCanSeal) {
  const std::optional<StoreAnswer> notAsked;
  std::string spaced = " \t", colons;
  const std::string t = thumb("gamma");
  for (std::size_t i = 0; i < t.size(); i += 2) {
    spaced += static_cast<char>(std::toupper(t[i]));
    spaced += static_cast<char>(std::toupper(t[i + 1]));
    spaced += ' ';
    colons += (i ? ":" : "") + t.substr(i, 2);
  }
  const struct Case {
    const char* name;
    std::string filter;
    std::vector<std::string> certs;
    std::vector<std::optional<StoreAnswer>> keys;  // the silent acquisition of each, if it is asked
    std::string want;                              // the chosen certificate's name, or the error
  } cases[] = {
      {"an empty store", "", {}, {}, kNone},
      {"expired: the key is not asked", "", {"expired"}, {notAsked}, kNone},
      {"not parsed: skipped", "", {"garbage", "beta"}, {notAsked, ok()}, "beta"},
      {"not valid yet: a candidate", "", {"future"}, {ok()}, "future"},
      {"a key that needs the PIN counts", "", {"alpha"}, {needsUser()}, "alpha"},
      {"no key: skipped", "", {"alpha", "beta"}, {noKey(), ok()}, "beta"},
      {"the one with content commitment", "", {"beta", "alpha"}, {ok(), ok()}, "alpha"},
      {"white space fits all", " \t", {"beta", "alpha"}, {ok(), ok()}, "alpha"},
      {"a word of the subject, any case", "KESTREL", {"beta", "alpha", "expired"}, {notAsked, ok(), notAsked},
       "alpha"},
      {"a word of the issuer", "kestrel", {"issued"}, {ok()}, "issued"},
      {"the thumbprint in capitals with spaces", spaced, {"beta", "gamma"}, {notAsked, ok()}, "gamma"},
      {"a thumbprint with colons fits nothing", colons, {"gamma"}, {notAsked}, kNone},
      {"part of a thumbprint fits nothing", t.substr(0, 20), {"gamma"}, {notAsked}, kNone},
      {"the escaped comma", "kestrel, inc", {"comma"}, {notAsked}, kNone},
      {"a word before the comma", "Kestrel", {"comma"}, {ok()}, "comma"},
      {"letters beyond ASCII in any case", "\xC3\xA4rger", {"beta", "umlaut"}, {notAsked, ok()}, "umlaut"},
      // One token seen through two modules shows each certificate twice.
      {"the same certificate twice: one candidate", t, {"gamma", "gamma"}, {ok(), notAsked}, "gamma"},
      {"the same certificate twice, the key behind the second", "", {"beta", "beta"}, {noKey(), ok()}, "beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.certs.clear();
    holds(c.certs);
    store.walk(c.keys);
    auto got = fromStore(c.filter, store, clock);
    if (c.want == kNone) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kNone);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->certificate.der, der(c.want));
    EXPECT_EQ(got->signer->Public().subjectKeyInfo, got->certificate.publicKeyInfo);
  }
}

TEST_F(StoreTest, SeveralCandidatesAreListedInStoreOrder) {
  const struct {
    std::vector<std::string> certs;
    std::vector<std::string> listed;
  } cases[] = {
      {{"beta", "plain"}, {"Beta Seal", "Plain Seal"}},                                // neither has the bit
      {{"alpha", "gamma"}, {"Alpha Seal", "Gamma Seal"}},                              // both have it
      {{"gamma", "beta", "alpha"}, {"Gamma Seal", "Beta Seal", "Alpha Seal"}},         // two of three
      {{"nameless", "beta"}, {"", "Beta Seal"}},                                       // no common name
  };
  for (const auto& c : cases) {
    store.certs.clear();
    holds(c.certs);
    store.walk(std::vector<std::optional<StoreAnswer>>(c.certs.size(), ok()));
    auto got = fromStore("", store, clock);
    ASSERT_FALSE(got);
    std::string want = "several certificates could sign; choose one with -cert:";
    for (std::size_t i = 0; i < c.certs.size(); ++i) want += "\n  " + c.listed[i] + " (" + thumb(c.certs[i]) + ")";
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST_F(StoreTest, AStoreThatDoesNotOpenSaysWhy) {
  store.expect("openSystemStore(\"MY\")", ScriptedStore::failing(5, "Access is denied."));
  auto got = fromStore("", store, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the certificate store: Access is denied.");
  ASSERT_TRUE(got.error().cause());
  EXPECT_EQ(got.error().cause()->code(), 5);
}

// One certificate chosen, whose key then signs. The CNG path is shown only
// here: Wine cannot persist an NCrypt key, so no store certificate there has
// one (the legacy path also runs under Wine, against Wine's own MY store).
class StoreKeyTest : public StoreTest {
 protected:
  Signer& chosen(const std::string& name) {
    holds({name});
    store.walk({ok()});
    auto got = fromStore("", store, clock);
    EXPECT_TRUE(got);
    source = std::move(*got);
    return *source.signer;
  }
  static StoreAnswer acquired(Handle key, std::uint32_t keySpec) {
    StoreAnswer a;
    a.key = {key, keySpec, false};
    return a;
  }
  static StoreAnswer reports(std::uint32_t length, der::Bytes output = {}) {
    StoreAnswer a;
    a.length = length;
    a.output = std::move(output);
    return a;
  }
  std::string ncrypt(bool rsa, bool buffer, std::uint32_t len) {
    return std::string("ncryptSignHash(key=5, padding=") + (rsa ? "\"SHA256\"" : "NULL") + ", digest=" + text::hexLower(digest) +
           ", out=" + (buffer ? "buffer" : "NULL") + ", outLen=" + std::to_string(len) + ", flags=" + (rsa ? "0x2" : "0x0") + ")";
  }

  KeyAndCertificate source;
  testing::FakeRandom random;
  der::Bytes digest = der::Bytes(32, 0xAB);
};

TEST_F(StoreKeyTest, OnlySha256DigestsReachTheKey) {
  Signer& key = chosen("alpha");
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha384).error().message(), "only SHA-256 digests are signed");
  for (const std::size_t n : {31u, 33u, 0u})
    EXPECT_EQ(key.Sign(random, der::Bytes(n, 1), Hash::Sha256).error().message(), "only SHA-256 digests are signed");
}

TEST_F(StoreKeyTest, TheCngPathPadsRsaAndTurnsEcdsaIntoDer) {
  der::Bytes r(32, 0x11), s(32, 0x22);
  r[0] = 0x80;                     // high bit: a zero byte in front
  s[0] = 0x00, s[1] = 0x00;        // leading zeros: written shorter
  der::Bytes rs = r;
  rs.insert(rs.end(), s.begin(), s.end());
  der::Bytes odd(65, 0x33);        // r one byte shorter than s
  const struct {
    const char* name;
    bool rsa;
    std::uint32_t size;
    der::Bytes output;
    der::Bytes want;
  } cases[] = {
      {"RSA: the provider's bytes", true, 256, der::Bytes(256, 0x5A), der::Bytes(256, 0x5A)},
      {"ECDSA P-256", false, 64, rs, der::encodeSignatureSequence(r, der::View(s).subspan(2))},
      {"ECDSA, odd length", false, 65, odd, der::encodeSignatureSequence(der::View(odd).first(32), der::View(odd).subspan(32))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.certs.clear();
    Signer& key = chosen(c.rsa ? "rsa" : "alpha");
    store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
        .expect(ncrypt(c.rsa, false, 0), reports(c.size))
        .expect(ncrypt(c.rsa, true, c.size), reports(c.size, c.output));
    auto sig = key.Sign(random, digest, Hash::Sha256);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(*sig, c.want);
  }
  EXPECT_EQ(random.reads, 0);
}

// A provider that reports no signature has made none: nothing is posted
// (an empty r and s would read as a signature of zeros).
TEST_F(StoreKeyTest, ASignatureOfNoBytesIsAnErrorNeverAnEmptySignature) {
  Signer& key = chosen("alpha");
  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), reports(0));
  auto sized = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message(), "NCryptSignHash: the provider reported a signature of 0 bytes");

  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), reports(64))
      .expect(ncrypt(false, true, 64), reports(0));
  auto empty = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "NCryptSignHash: the provider gave a signature of 0 bytes");
}

TEST_F(StoreKeyTest, ProviderFailuresSayWhichCallFailed) {
  Signer& key = chosen("alpha");
  StoreAnswer refused;
  refused.status = 0x80090016;
  // Fails, then succeeds: a token put back in between.
  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", ScriptedStore::failing(0x80090016, "Keyset does not exist"));
  auto first = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the token's key: Keyset does not exist");
  EXPECT_EQ(first.error().cause()->code(), 0x80090016);

  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), refused);
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha256).error().message(), "NCryptSignHash: 0x80090016");

  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), reports(64))
      .expect(ncrypt(false, true, 64), refused);
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha256).error().message(), "NCryptSignHash: 0x80090016");

  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), reports(64))
      .expect(ncrypt(false, true, 64), reports(65, der::Bytes(64, 1)));
  EXPECT_FALSE(key.Sign(random, digest, Hash::Sha256));
}

// A token taken out and put back, or reset: the key handle the system cached
// with the context is the old token's. It is let go and the key acquired
// again, once per failure; a failure of another kind is not tried again.
TEST_F(StoreKeyTest, ATokenTakenOutOrResetIsAcquiredAgainOncePerFailure) {
  for (const std::uint32_t code : {0x80100069u /* SCARD_W_REMOVED_CARD */, 0x80100068u /* SCARD_W_RESET_CARD */}) {
    SCOPED_TRACE(code);
    store.certs.clear();
    Signer& key = chosen("alpha");
    StoreAnswer gone;
    gone.status = code;
    store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
        .expect(ncrypt(false, false, 0), gone)
        .expect("dropCachedKey(ctx=101)")
        .expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
        .expect(ncrypt(false, false, 0), reports(64))
        .expect(ncrypt(false, true, 64), reports(64, der::Bytes(64, 0x21)));
    EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));

    // Still gone: one new acquisition, then the error.
    store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", ScriptedStore::failing(code, "The smart card was removed"))
        .expect("dropCachedKey(ctx=101)")
        .expect("acquirePrivateKey(ctx=101, flags=0x20001)", ScriptedStore::failing(code, "The smart card was removed"));
    auto still = key.Sign(random, digest, Hash::Sha256);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "the token's key: The smart card was removed");
  }
}

TEST_F(StoreKeyTest, TheLegacyPathReversesAndAlwaysDestroysItsHash) {
  const std::string digestHex = text::hexLower(digest);
  const std::string create = "cryptCreateHash(prov=9, alg=0x800c, key=0, flags=0x0)";
  const std::string set = "cryptSetHashParam(hash=11, param=2, value=" + digestHex + ", flags=0x0)";
  const std::string sizeQuery = "cryptSignHash(hash=11, keySpec=2, description=NULL, flags=0x0, out=NULL, len=0)";
  const std::string sign = "cryptSignHash(hash=11, keySpec=2, description=NULL, flags=0x0, out=buffer, len=4)";
  const std::string destroy = "cryptDestroyHash(hash=11)";
  StoreAnswer hash;
  hash.handle = 11;
  const StoreAnswer broken = ScriptedStore::failing(0x8009000B, "Key not valid for use in specified state.");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, StoreAnswer>> calls;
    std::string want;  // an error, or empty for the signature
  } cases[] = {
      {"signed", {{create, hash}, {set, {}}, {sizeQuery, reports(4)}, {sign, reports(4, {1, 2, 3, 4})}, {destroy, {}}}, ""},
      {"no hash object", {{create, broken}}, "CryptCreateHash: Key not valid for use in specified state."},
      {"the value refused", {{create, hash}, {set, broken}, {destroy, {}}},
       "CryptSetHashParam: Key not valid for use in specified state."},
      {"the size refused", {{create, hash}, {set, {}}, {sizeQuery, broken}, {destroy, {}}},
       "CryptSignHash: Key not valid for use in specified state."},
      {"the signature refused", {{create, hash}, {set, {}}, {sizeQuery, reports(4)}, {sign, broken}, {destroy, {}}},
       "CryptSignHash: Key not valid for use in specified state."},
  };
  Signer& key = chosen("alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(9, 2));
    for (const auto& [call, answer] : c.calls) store.expect(call, answer);
    auto sig = key.Sign(random, digest, Hash::Sha256);
    if (c.want.empty()) {
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_EQ(*sig, (der::Bytes{4, 3, 2, 1}));
    } else {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().message(), c.want);
      EXPECT_EQ(sig.error().cause()->code(), 0x8009000B);
    }
  }
}

// A PIN from the Credential Manager or a file, for a run with nobody at the
// desk: given to the key silently, and never a dialogue.
class StorePinTest : public StoreKeyTest {
 protected:
  void SetUp() override {
    StoreKeyTest::SetUp();
    pins.pin = "1234";
    store.pins = &pins;
  }
  std::string silentNcrypt(bool buffer, std::uint32_t len) {
    std::string call = ncrypt(false, buffer, len);
    return call.replace(call.rfind("flags=0x0"), 9, "flags=0x40");
  }
  // The CNG key signs, its PIN given first when asked to.
  void signsWithCng(const std::string& setPin = "") {
    store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec));
    if (!setPin.empty()) store.expect(setPin);
    store.expect(silentNcrypt(false, 0), reports(64)).expect(silentNcrypt(true, 64), reports(64, der::Bytes(64, 7)));
  }
  static StoreAnswer status(std::uint32_t code) {
    StoreAnswer a;
    a.status = code;
    return a;
  }

  testing::FakePins pins;
};

TEST_F(StorePinTest, ThePinIsGivenSilentlyOnceForTheKeyTheSystemKeeps) {
  const std::string legacy[] = {"cryptCreateHash(prov=9, alg=0x800c, key=0, flags=0x0)",
                                "cryptSetHashParam(hash=11, param=2, value=" + text::hexLower(digest) + ", flags=0x0)",
                                "cryptSignHash(hash=11, keySpec=K, description=NULL, flags=0x0, out=NULL, len=0)",
                                "cryptSignHash(hash=11, keySpec=K, description=NULL, flags=0x0, out=buffer, len=4)",
                                "cryptDestroyHash(hash=11)"};
  const struct {
    const char* name;
    std::string pin;
    std::uint32_t keySpec;
    std::string setPin;
  } cases[] = {
      {"CNG", "1234", kCertNcryptKeySpec, "ncryptSetPin(key=5, pin=1234)"},
      {"CNG, a PIN beyond ASCII", "12\xC3\xA4\xF0\x9F\x94\x91", kCertNcryptKeySpec,
       "ncryptSetPin(key=5, pin=12\\u00e4\\ud83d\\udd11)"},
      {"CryptoAPI, a signature key", "1234", 2, "cryptSetPin(prov=9, param=33, pin=1234)"},
      {"CryptoAPI, an exchange key", "1234", 1, "cryptSetPin(prov=9, param=32, pin=1234)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.certs.clear();
    pins.pin = c.pin;
    pins.reads = 0;
    Signer& key = chosen("alpha");
    for (const bool first : {true, false}) {
      if (c.keySpec == kCertNcryptKeySpec) {
        signsWithCng(first ? c.setPin : "");
      } else {
        store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(9, c.keySpec));
        if (first) store.expect(c.setPin);
        StoreAnswer hash;
        hash.handle = 11;
        for (std::string call : legacy) {
          if (auto at = call.find("keySpec=K"); at != std::string::npos) call.replace(at, 9, "keySpec=" + std::to_string(c.keySpec));
          store.expect(call, call.starts_with("cryptCreateHash") ? hash
                             : call.find("out=") != std::string::npos ? reports(4, {1, 2, 3, 4})
                                                                      : StoreAnswer{});
        }
      }
      auto sig = key.Sign(random, digest, Hash::Sha256);
      EXPECT_TRUE(sig) << sig.error().message();
    }
    EXPECT_EQ(pins.reads, 1);
  }
}

// A wrong PIN costs the token one try in all: remembered with the token and
// the source's identity, it is never sent again, in this run or a later
// one, until the credential or file is changed. A locked PIN is not tried.
TEST_F(StorePinTest, APinTheTokenRefusedIsNeverSentAgainUntilItsSourceChanges) {
  const std::string setPin = "ncryptSetPin(key=5, pin=1234)";
  const std::string mend = "mend it and start velquor-signer again";
  Signer& key = chosen("alpha");
  store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec))
      .expect(setPin, status(kScardWWrongChv));
  auto refused = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNeedsUser));
  EXPECT_EQ(refused.error().message(),
            "the token refused the PIN in the credential velquor-signer.pin: it is not tried again; " + mend);
  const std::pair<std::string, std::string> remembered{thumb("alpha"), "credential-1"};
  EXPECT_EQ(pins.refusals, (std::vector{remembered}));

  // The next run: nothing is sent.
  store.certs.clear();
  Signer& again = chosen("alpha");
  store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec));
  auto before = again.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(kNeedsUser));
  EXPECT_EQ(before.error().message(),
            "the PIN in the credential velquor-signer.pin was refused by the token before: it is not tried again; " +
                mend);

  // Mended: a new answer. A provider that checks it only at the signature
  // refuses it there, and that is remembered too.
  pins.identity = "credential-2";
  store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec))
      .expect(setPin)
      .expect(silentNcrypt(false, 0), status(kScardWWrongChv));
  EXPECT_TRUE(again.Sign(random, digest, Hash::Sha256).error().is(kNeedsUser));
  EXPECT_EQ(pins.refusals.size(), 2u);
  EXPECT_EQ(pins.refusals.back().second, "credential-2");

  pins.identity = "credential-3";
  store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec))
      .expect(setPin, status(kScardWChvBlocked));
  auto locked = again.Sign(random, digest, Hash::Sha256);
  EXPECT_TRUE(locked.error().is(kNeedsUser));
  EXPECT_EQ(locked.error().message(),
            "the token's PIN is locked: nothing is sent from the credential velquor-signer.pin; have it unblocked, "
            "then start velquor-signer again");
  EXPECT_EQ(pins.refusals.size(), 2u);
}

// Taken out and put back, reset, or its login lost: the key is acquired
// again and the PIN given again, once per failure.
TEST_F(StorePinTest, AfterTheTokenWentAwayOrLostItsLoginThePinIsGivenAgain) {
  const struct {
    const char* name;
    std::uint32_t code;
    bool atThePin;  // the PIN's call says so, else the signature
  } cases[] = {
      {"removed, at the signature", 0x80100069u /* SCARD_W_REMOVED_CARD */, false},
      {"its login lost", kScardWCardNotAuthenticated, false},
      {"reset, as the PIN is given", 0x80100068u /* SCARD_W_RESET_CARD */, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.certs.clear();
    Signer& key = chosen("alpha");
    if (!c.atThePin) {
      signsWithCng("ncryptSetPin(key=5, pin=1234)");
      ASSERT_TRUE(key.Sign(random, digest, Hash::Sha256));
      store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec))
          .expect(silentNcrypt(false, 0), status(c.code));
    } else {
      store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec))
          .expect("ncryptSetPin(key=5, pin=1234)", status(c.code));
    }
    store.expect("dropCachedKey(ctx=101)");
    signsWithCng("ncryptSetPin(key=5, pin=1234)");
    EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  }
}

// No PIN given: the provider's own dialogue, as ever. A provider that takes
// no PIN signs silently without one. A source that cannot be read ends the
// run for a person, and nothing reaches the token.
TEST_F(StorePinTest, WithoutAPinNothingChangesAndAProviderThatTakesNoneSignsSilently) {
  pins.pin.reset();
  Signer& key = chosen("alpha");
  store.expect("acquirePrivateKey(ctx=101, flags=0x20001)", acquired(5, kCertNcryptKeySpec))
      .expect(ncrypt(false, false, 0), reports(64))
      .expect(ncrypt(false, true, 64), reports(64, der::Bytes(64, 7)));
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));

  pins.pin = "1234";
  pins.reads = 0;
  store.expect("acquirePrivateKey(ctx=101, flags=0x20041)", acquired(5, kCertNcryptKeySpec));
  store.expect("ncryptSetPin(key=5, pin=1234)", status(0x80090029 /* NTE_NOT_SUPPORTED */));
  store.expect(silentNcrypt(false, 0), reports(64)).expect(silentNcrypt(true, 64), reports(64, der::Bytes(64, 7)));
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  signsWithCng();
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  EXPECT_EQ(pins.reads, 1);

  pins.unreadable = Error("the PIN file C:\\pin is open to BUILTIN\\Users: it must be open to this account alone");
  store.certs.clear();
  Signer& other = chosen("alpha");
  auto unread = other.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is(kNeedsUser));
  EXPECT_EQ(unread.error().message(),
            "the token's PIN: the PIN file C:\\pin is open to BUILTIN\\Users: it must be open to this account alone");
}

}  // namespace
}  // namespace velquor::keys
