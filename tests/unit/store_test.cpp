/*
 * Tests how one certificate with a usable key is picked from a certificate store, and what is said
 * when none or several fit. Real certificates are made once for the suite and kept in a map under
 * short names. Each test scripts one walk over the store, with the certificates shown and what
 * each key answers, then calls fromStore with a filter and a clock. The result is a certificate
 * with its signer, or an error whose text is compared in full, since a user has to act on it.
 */
#include "keys/store.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>

#include "core/calendar.hpp"
#include "core/text.hpp"
#include "pki.hpp"
#include "support/fake_store.hpp"
#include "support/fakes.hpp"

namespace velquor::keys {
namespace {

using testing::FakeStore;

constexpr const char* kNone =
    "no certificate with a key in the certificate store: plug in the e-seal token and try again";

// The certificates the stores of these tests hold, by name.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // All certificates from make share this key, so tests tell them apart by their DER and
    // thumbprint, never by public key.
    const auto key = testpki::makeKey(testpki::KeyType::P256);
    // Dates count from the present, and validity runs from the start date: -30 and 10 give a
    // certificate that ended 20 days ago, -30 and 20 one that ended 10 days ago. A keyUsage of -1
    // gives one that doesn't count as having content commitment.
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
        {"expired later", make("CN=Old Seal,O=Kestrel Ltd", KU_NON_REPUDIATION, -30, 20)},
        // Alpha's renewals: one that has begun and ends later, one not begun yet.
        {"alpha renewed", make("CN=Alpha Seal,O=Kestrel Ltd", KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE, -1, 730)},
        {"alpha next", make("CN=Alpha Seal,O=Kestrel Ltd", KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE, 10, 1000)},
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
    // The word stands in the issuer's name alone: the certificate issued below has no "Kestrel" in
    // its subject, so a filter that finds it must have looked at the issuer.
    ca.subject = "CN=Kestrel Issuing CA";
    ca.ca = true;
    const auto caCert = testpki::makeCert(caKey, ca);
    testpki::CertProfile issued;
    issued.subject = "CN=Issued Seal,O=Other";
    (*certs_)["issued"] = testpki::certDer(testpki::makeCert(key, issued, caKey, caCert));
    // Built by hand so that the comma is part of the O value. In the text form used for the other
    // subjects it would separate two attributes.
    std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrel, Inc."),
                               -1, -1, 0);
    testpki::CertProfile comma;
    comma.name = name;
    (*certs_)["comma"] = testpki::certDer(testpki::makeCert(key, comma));
  }
  static void TearDownTestSuite() { delete certs_; }

  // An unknown name throws from at(), so a misspelt case fails instead of testing an empty
  // certificate.
  static der::Bytes der(const std::string& name) {
    const auto& s = certs_->at(name);
    return der::Bytes(s.begin(), s.end());
  }
  // The parse result is used unchecked, so this is only for entries that parse, which "garbage"
  // doesn't.
  static std::string thumb(const std::string& name) { return thumbprint(*parseCertificate(der(name))); }

  void SetUp() override {
    // The certificates are dated around the real present, so the clock must start there too, or
    // "expired" and "future" would lose their meaning.
    clock.time.unixMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }

  // A walk over these certificates; reach[k]: what the k-th key answers,
  // if it is asked.
  void holds(const std::vector<std::string>& names, const std::vector<std::optional<KeyReach>>& reach) {
    std::vector<FakeStore::Shown> shown;
    // reach needs an entry for each name, since it is indexed without a check; an empty optional
    // marks a key that isn't to be asked.
    for (std::size_t k = 0; k < names.size(); ++k) shown.push_back({der(names[k]), reach[k]});
    store.expectWalk(std::move(shown));
  }

  static inline std::map<std::string, std::string>* certs_ = nullptr;
  FakeStore store;
  testing::FixedClock clock;
};

constexpr std::optional<KeyReach> ok() { return KeyReach::Yes; }
constexpr std::optional<KeyReach> needsUser() { return KeyReach::NeedsUser; }
constexpr std::optional<KeyReach> noKey() { return KeyReach::No; }

TEST_F(StoreTest, ChoosesTheOneCertificateThatCanSeal) {
  // An empty answer states an expectation: the certificate must be ruled out before its key is
  // touched, because asking a key can involve the token.
  const std::optional<KeyReach> notAsked;
  std::string spaced = " \t", colons;
  const std::string t = thumb("gamma");
  // Takes the hex digits in pairs: a thumbprint beginning a1b2 gives " \tA1 B2 " in one form and
  // "a1:b2" in the other. Only the form with spaces is accepted.
  for (std::size_t i = 0; i < t.size(); i += 2) {
    spaced += static_cast<char>(std::toupper(t[i]));
    spaced += static_cast<char>(std::toupper(t[i + 1]));
    spaced += ' ';
    colons += (i ? ":" : "") + t.substr(i, 2);
  }
  // Unparsable certificates and those the filter doesn't fit drop out before their keys are asked;
  // expired ones are still asked, since the error may have to name them. Copies of one certificate
  // count once: after one copy's key has answered, the next isn't asked, but a missing key leaves
  // the second copy its chance. Renewals of one seal then shrink to the one already begun that
  // ends last, and content commitment decides between different seals. So alpha, beta and alpha
  // renewed first become beta and alpha renewed, and the latter wins.
  const struct Case {
    const char* name;
    std::string filter;
    std::vector<std::string> certs;
    std::vector<std::optional<KeyReach>> keys;  // what each key answers, if it is asked
    std::string want;                           // the chosen certificate's name, or the error
  } cases[] = {
      {"an empty store", "", {}, {}, kNone},
      {"expired, without its key", "", {"expired"}, {noKey()}, kNone},
      {"not parsed: skipped", "", {"garbage", "beta"}, {notAsked, ok()}, "beta"},
      {"not valid yet: a candidate", "", {"future"}, {ok()}, "future"},
      {"a key that needs the PIN counts", "", {"alpha"}, {needsUser()}, "alpha"},
      {"no key: skipped", "", {"alpha", "beta"}, {noKey(), ok()}, "beta"},
      {"the one with content commitment", "", {"beta", "alpha"}, {ok(), ok()}, "alpha"},
      {"white space fits all", " \t", {"beta", "alpha"}, {ok(), ok()}, "alpha"},
      {"a word of the subject, any case", "KESTREL", {"beta", "alpha", "expired"}, {notAsked, ok(), ok()}, "alpha"},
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
      // One seal renewed: the same subject from the same issuer.
      {"a renewal beside its predecessor", "", {"alpha", "alpha renewed"}, {ok(), ok()}, "alpha renewed"},
      {"a renewal before its predecessor", "", {"alpha renewed", "alpha"}, {ok(), ok()}, "alpha renewed"},
      {"a renewal not begun yet waits", "", {"alpha next", "alpha"}, {ok(), ok()}, "alpha"},
      {"a renewal whose key is not there yet", "", {"alpha", "alpha renewed"}, {ok(), noKey()}, "alpha"},
      {"a renewal and another seal", "", {"alpha", "beta", "alpha renewed"}, {ok(), ok(), ok()}, "alpha renewed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holds(c.certs, c.keys);
    auto got = fromStore(c.filter, store, clock);
    if (c.want == kNone) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kNone);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->certificate.der, der(c.want));
    // The signer must belong to the chosen certificate, or the signatures would not verify against
    // it.
    EXPECT_EQ(got->signer->Public().subjectKeyInfo, got->certificate.publicKeyInfo);
  }
}

// A store whose seal has expired says so, and when: a waiting service is
// waiting for its renewal, not for a token.
TEST_F(StoreTest, AnExpiredSealWithItsKeyIsNamedWithItsEnd) {
  // Of two expired seals the one that ended last is named, 10 days ago against 20. The valid beta
  // has no key and so doesn't count as a candidate.
  holds({"expired", "expired later", "beta"}, {ok(), ok(), noKey()});
  auto got = fromStore("", store, clock);
  ASSERT_FALSE(got);
  // The kind stays that of an empty store, so a caller that waits for a certificate can treat both
  // alike.
  EXPECT_TRUE(got.error().is(kNoCertificate));
  const auto c = *parseCertificate(der("expired later"));
  EXPECT_EQ(got.error().message(), "the certificate \"Old Seal\" (" + thumb("expired later") + ") expired on " +
                                       formatDateTimeUtc(c.notAfter) +
                                       ": put its renewal on the e-seal token beside it");
}

TEST_F(StoreTest, SeveralCandidatesAreListedInStoreOrder) {
  // Content commitment settles the choice only when a single candidate has it. With two of three
  // the list still names all three, beta included. A missing common name leaves its place empty,
  // and the thumbprint still identifies the certificate.
  const struct {
    std::vector<std::string> certs;
    std::vector<std::string> listed;
  } cases[] = {
      {{"beta", "plain"}, {"Beta Seal", "Plain Seal"}},                         // neither has the bit
      {{"alpha", "gamma"}, {"Alpha Seal", "Gamma Seal"}},                       // both have it
      {{"gamma", "beta", "alpha"}, {"Gamma Seal", "Beta Seal", "Alpha Seal"}},  // two of three
      {{"nameless", "beta"}, {"", "Beta Seal"}},                                // no common name
  };
  for (const auto& c : cases) {
    holds(c.certs, std::vector<std::optional<KeyReach>>(c.certs.size(), ok()));
    auto got = fromStore("", store, clock);
    ASSERT_FALSE(got);
    std::string want = "several certificates could sign; choose one with -cert:";
    // The thumbprint is printed in the form the filter accepts, so a user can copy it from the
    // message.
    for (std::size_t i = 0; i < c.certs.size(); ++i) want += "\n  " + c.listed[i] + " (" + thumb(c.certs[i]) + ")";
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST_F(StoreTest, AStoreThatDoesNotOpenSaysWhy) {
  store.expectRefusal(Error::system("Access is denied.", 5));
  auto got = fromStore("", store, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the certificate store: Access is denied.");
  // The prefix tells where it failed, while the system's code 5 stays reachable through the cause.
  ASSERT_TRUE(got.error().cause());
  EXPECT_EQ(got.error().cause()->code(), 5);
}

}  // namespace
}  // namespace velquor::keys
