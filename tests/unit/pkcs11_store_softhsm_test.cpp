// The PKCS#11 store against real tokens (SoftHSM2), reached through a module
// that passes every call on and can pull a token out or count logins.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "keys/pin_policy.hpp"
#include "platform/posix/pkcs11_store.hpp"
#include "platform/posix/system_posix.hpp"
#include "support/fakes.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "workspace.hpp"

namespace velquor::posix {
namespace {

namespace fs = std::filesystem;
using testing::TokenObjects;

// The seals on the two test tokens, by the names the tests use.
struct Seal {
  testpki::Key key;
  std::string der;
};

class Pkcs11StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = (fs::temp_directory_path() / "velquor-p11-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    hsm_ = new testing::SoftHsm(dir_);
    seals_ = new std::map<std::string, Seal>;
    auto seal = [](const std::string& name, testpki::KeyType type, const std::string& subject, int usage,
                   long startDays = 0, long days = 365) {
      testpki::CertProfile p;
      p.subject = subject;
      p.keyUsage = usage;
      p.startOffsetDays = startDays;
      p.validDays = days;
      const auto key = testpki::makeKey(type);
      (*seals_)[name] = {key, testpki::certDer(testpki::makeCert(key, p))};
      return (*seals_)[name];
    };
    hsm_->addToken("Seal RSA", "1234");
    const auto rsa = seal("rsa", testpki::KeyType::Rsa2048, "CN=Token RSA Seal,O=Kestrel Ltd",
                          KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE);
    hsm_->add("Seal RSA", "1234", rsa.key, rsa.der, {.id = "\x01"});

    hsm_->addToken("Seal EC", "5678");
    const auto ec = seal("ec", testpki::KeyType::P256, "CN=Token EC Seal,O=Other", KU_DIGITAL_SIGNATURE);
    hsm_->add("Seal EC", "5678", ec.key, ec.der, {.id = "\x02"});
    const auto old = seal("expired", testpki::KeyType::P256, "CN=Expired Token Seal,O=Other", -1, -30, 10);
    hsm_->add("Seal EC", "5678", old.key, old.der, {.id = "\x03"});
    const auto lone = seal("lone", testpki::KeyType::P256, "CN=Lone Cert,O=Other", -1);
    hsm_->add("Seal EC", "5678", lone.key, lone.der, {.id = "\x04", .privateKey = false, .publicKey = false});
    const auto second = seal("second", testpki::KeyType::P256, "CN=Second EC Seal,O=Other", -1);
    hsm_->add("Seal EC", "5678", second.key, second.der, {.id = "\x05", .keyId = false});
    const auto always = seal("always", testpki::KeyType::P256, "CN=Always Seal,O=Other", -1);
    hsm_->add("Seal EC", "5678", always.key, always.der, {.id = "\x06", .alwaysAuthenticate = true});
    // A curve whose signature size the program does not know.
    const auto k1 = seal("k1", testpki::KeyType::Secp256k1, "CN=K1 Seal,O=Other", -1);
    hsm_->add("Seal EC", "5678", k1.key, k1.der, {.id = "\x07"});
  }
  static void TearDownTestSuite() {
    delete hsm_;
    delete seals_;
    fs::remove_all(dir_);
  }

  void SetUp() override {
    log = dir_ + "/calls-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unplugged = dir_ + "/unplugged";
    generation = dir_ + "/generation";
    ::setenv("VELQUOR_TEST_PKCS11_LOG", log.c_str(), 1);
    ::setenv("VELQUOR_TEST_PKCS11_UNPLUGGED", unplugged.c_str(), 1);
    clock.time.unixMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
  }
  void TearDown() override {
    store.reset();
    for (const char* v :
         {"VELQUOR_TEST_PKCS11_LOG", "VELQUOR_TEST_PKCS11_UNPLUGGED", "VELQUOR_TEST_PKCS11_FLAGS",
          "VELQUOR_TEST_PKCS11_HIDE_FLAGS", "VELQUOR_TEST_PKCS11_LOGIN_ANSWERS", "VELQUOR_TEST_PKCS11_PAD_PIN",
          "VELQUOR_TEST_PKCS11_STALE", "VELQUOR_TEST_PKCS11_NO_PUBLIC_KEY_INFO", "VELQUOR_TEST_PKCS11_GENERATION",
          "VELQUOR_TEST_PKCS11_SIGN_FAILS", "VELQUOR_TEST_PKCS11_HUGE_VALUE", "VELQUOR_TEST_PKCS11_LABEL",
          "VELQUOR_TEST_PKCS11_SLOT_APPEARS", "VELQUOR_TEST_PKCS11_UNSETTLED",
          "VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED", "VELQUOR_TEST_PKCS11_INFO_FAILS_AFTER_UNSETTLED"})
      ::unsetenv(v);
    fs::remove(unplugged);
    fs::remove(generation);
  }

  // How often the module saw a call, by its log line.
  int calls(const std::string& line) const {
    std::ifstream f(log);
    int n = 0;
    for (std::string l; std::getline(f, l);) n += l == line;
    return n;
  }

  Result<KeyAndCertificate> choose(const std::string& filter) { return keys::fromStore(filter, *store, clock); }

  // A PIN file as a user makes one: the owner's alone.
  static void writePinFile(const std::string& path, const std::string& content) {
    testpki::writeFile(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A store that takes its PIN from the file, its refusals kept in a record.
  std::unique_ptr<Pkcs11Store> fileStore(const std::string& pinFile, const std::string& refusals) {
    return std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input,
                                         UnattendedPins{pinFile, std::nullopt, refusals});
  }

  // Signs a fresh digest and checks the signature against the certificate.
  Status signs(KeyAndCertificate& k) {
    der::Bytes digest(32);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(++round_ * 7 + i);
    auto sig = k.signer->Sign(random, digest, Hash::Sha256);
    if (!sig) return fail(sig.error());
    EXPECT_TRUE(workspace::verifySignature(std::string(k.certificate.der.begin(), k.certificate.der.end()),
                                           std::string(digest.begin(), digest.end()),
                                           std::string(sig->begin(), sig->end())));
    return {};
  }

  static inline std::string dir_;
  static inline testing::SoftHsm* hsm_ = nullptr;
  static inline std::map<std::string, Seal>* seals_ = nullptr;
  std::string log, unplugged, generation;
  testing::FakeConsole console;
  LineReader input{console};
  testing::FixedClock clock;
  testing::FakeRandom random;
  std::unique_ptr<Pkcs11Store> store;
  int round_ = 0;
};

TEST_F(Pkcs11StoreTest, ChoosesAmongTheCertificatesOfEveryTokenWithoutAskingForAPin) {
  const auto thumb =
      thumbprint(*parseCertificate(der::Bytes(seals_->at("ec").der.begin(), seals_->at("ec").der.end())));
  const std::pair<std::string, std::string> cases[] = {
      {"", "rsa"},  // the one with content commitment
      {"token ec", "ec"},
      {thumb, "ec"},
      {"Second", "second"},    // its key found by the public key: the pair has no ID
      {"Expired", "expired"},  // its key there: waited for as its renewal
      {"Lone Cert", ""},       // no key on the token
  };
  for (const auto& [filter, want] : cases) {
    SCOPED_TRACE(filter);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    auto got = choose(filter);
    if (want == "expired") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(keys::kNoCertificate));
      EXPECT_TRUE(got.error().message().starts_with("the certificate \"Expired Token Seal\" ("))
          << got.error().message();
      continue;
    }
    if (want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "no certificate with a key in the certificate store: plug in the e-seal token and try again");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    const auto& der = seals_->at(want).der;
    EXPECT_EQ(got->certificate.der, der::Bytes(der.begin(), der.end()));
  }
  auto several = choose("EC Seal");
  ASSERT_FALSE(several);
  EXPECT_TRUE(several.error().message().starts_with("several certificates could sign; choose one with -cert:\n  "));
  EXPECT_EQ(testing::occurrences(several.error().message(), "EC Seal ("), 2) << several.error().message();
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(calls("C_Login 1"), 0);
}

TEST_F(Pkcs11StoreTest, WhatATokenSaysIsBoundedAndShownEscaped) {
  // An attribute far longer than any certificate: that object is passed
  // over, said once, and the others are chosen from as before.
  ::setenv("VELQUOR_TEST_PKCS11_HUGE_VALUE", "1", 1);  // the RSA seal
  testing::CapturedLines lines;
  Logger logger(lines, clock);
  store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
  store->setLogger(&logger);
  auto none = choose("Token RSA");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no certificate with a key")) << none.error().message();
  auto ec = choose("Token EC");
  ASSERT_TRUE(ec) << ec.error().message();
  ASSERT_EQ(lines.lines.size(), 1u) << lines.lines[0] << "\n" << lines.lines.back();
  EXPECT_NE(lines.lines[0].find("level=WARN msg=\"passed over an object on the token\" err=\"token \\\"Seal RSA\\\": "
                                "object "),
            std::string::npos)
      << lines.lines[0];
  EXPECT_NE(lines.lines[0].find("is 9223372036854775807 bytes long, more than the 65536 read"), std::string::npos)
      << lines.lines[0];
  ::unsetenv("VELQUOR_TEST_PKCS11_HUGE_VALUE");

  // A label that would rewrite the console's line is shown escaped.
  ::setenv("VELQUOR_TEST_PKCS11_LABEL", "Seal\x1b[2K\rFake", 1);
  store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
  console.out.clear();
  console.input += "5678\n";
  auto k = choose("Token EC");
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_TRUE(signs(*k));
  EXPECT_EQ(console.out, "PIN for Seal\\x1b[2K\\rFake: \n");
}

TEST_F(Pkcs11StoreTest, EachKeySignsWithThePinAskedOncePerToken) {
  const std::pair<const char*, const char*> cases[] = {
      {"Token RSA", "PIN for Seal RSA: "}, {"Token EC", "PIN for Seal EC: "}, {"Second", "PIN for Seal EC: "}};
  for (const auto& [filter, prompt] : cases) {
    SCOPED_TRACE(filter);
    console.out.clear();
    fs::remove(log);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += filter[0] == 'T' && filter[6] == 'R' ? "1234\n" : "5678\n";
    auto k = choose(filter);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE(signs(*k));
    const int searches = calls("C_FindObjectsInit");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(signs(*k));
    EXPECT_EQ(console.out, std::string(prompt) + "\n");
    EXPECT_EQ(calls("C_Login 1"), 1);
    EXPECT_EQ(calls("C_Sign"), 4);
    EXPECT_EQ(calls("C_FindObjectsInit"), searches) << "an object search for a later signature";
  }
}

TEST_F(Pkcs11StoreTest, AWrongPinIsNeverTriedAgainWithoutANewAnswer) {
  console.input = "0000\n";
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  auto wrong = signs(*k);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("the token's key: the PIN for token \"Seal RSA\" was wrong"))
      << wrong.error().message();
  console.input += "\n";
  auto none = signs(*k);  // an empty answer: no PIN, no login
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the token's key: no PIN was given for token \"Seal RSA\"");
  EXPECT_FALSE(none.error().is(kNeedsUser));
  EXPECT_EQ(calls("C_Login 1"), 1);

  console.input += "1234\n";
  EXPECT_TRUE(signs(*k));
  EXPECT_EQ(calls("C_Login 1"), 2);
  EXPECT_EQ(testing::occurrences(console.out, "PIN for Seal RSA: \n"), 3);
}

TEST_F(Pkcs11StoreTest, AtTheEndOfInputNoPinCanComeAndTheRunMustEnd) {
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  auto ended = signs(*k);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(kNeedsUser));
  EXPECT_TRUE(ended.error().message().starts_with(
      "the token's key: no PIN can be asked for token \"Seal RSA\": the input has ended. Run velquor-signer in a "
      "console, or give the PIN in the file that VELQUOR_SIGNER_PIN_FILE names"))
      << ended.error().message();
  EXPECT_EQ(console.out, "PIN for Seal RSA: \n");  // the next line starts on a line of its own
  EXPECT_EQ(calls("C_Login 1"), 0);
}

TEST_F(Pkcs11StoreTest, APinFileLogsInAgainAfterEachLossButAPinRefusedIsNeverSentAgain) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals";
  // SoftHSM2 says CKF_USER_PIN_COUNT_LOW after a wrong PIN, until a good
  // login: the one a person gives at the console.
  const auto loginAtTheConsole = [&] {
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += "1234\n";
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    ASSERT_TRUE(signs(*k));
    console.out.clear();
  };
  const struct {
    const char* name;
    std::string content;
    unsigned mode;
    std::string error;  // how the first signature's error ends, or "" when it signs
    int logins;         // in all, the token pulled out and put back once between
  } cases[] = {
      {"good", "1234\n", 0600, "", 2},
      {"no line feed, read-only", "1234", 0400, "", 2},
      {"CRLF", "1234\r\n", 0600, "", 2},
      {"wrong", "4321\n", 0600,  // after what the token says of its tries
       " (the PIN in " + pinFile + "): it is not tried again; mend the file and start velquor-signer again", 1},
      {"readable by the group", "1234\n", 0640,
       "the token's key: the PIN file: " + pinFile +
           " is open to other users (mode 0640): make it the owner's alone, chmod 600 " + pinFile,
       0},
      {"writable by others", "1234\n", 0602,
       "the token's key: the PIN file: " + pinFile +
           " is open to other users (mode 0602): make it the owner's alone, chmod 600 " + pinFile,
       0},
      {"empty", "\n", 0600, "the token's key: the PIN file " + pinFile + " is empty", 0},
      {"missing", "", 0, "the token's key: the PIN file: open " + pinFile + ": No such file or directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(pinFile);
    fs::remove(refusals);
    if (c.mode != 0) {
      testpki::writeFile(pinFile, c.content);
      fs::permissions(pinFile, static_cast<fs::perms>(c.mode));
    }
    console.out.clear();
    store = fileStore(pinFile, refusals);
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    auto first = signs(*k);
    if (c.error.empty()) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_TRUE(signs(*k));
    } else {
      ASSERT_FALSE(first);
      EXPECT_TRUE(first.error().message().ends_with(c.error)) << first.error().message();
      EXPECT_TRUE(first.error().is(kNeedsUser));
    }
    // Pulled out and put back: a PIN the token took logs in again, one it
    // refused is not sent.
    testpki::writeFile(unplugged, "");
    (void)signs(*k);
    fs::remove(unplugged);
    auto again = signs(*k);
    EXPECT_EQ(static_cast<bool>(again), c.error.empty()) << (again ? "" : again.error().message());
    if (!again) {
      EXPECT_TRUE(again.error().is(kNeedsUser)) << again.error().message();
    }
    EXPECT_EQ(calls("C_Login 1"), c.logins);
    EXPECT_EQ(console.out, "") << "no prompt with a PIN file";
    if (c.logins == 1) loginAtTheConsole();
  }

  // The refusal outlives the run, and holds until the PIN in the file
  // changes: written anew at every start, as systemd writes a credential (a
  // new inode and time), the same wrong PIN is never sent again, also by a
  // token that cannot say a try was lost (SoftHSM2 on a read-only folder).
  fs::remove(log);
  ::setenv("VELQUOR_TEST_PKCS11_HIDE_FLAGS",
           std::to_string(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED).c_str(), 1);
  for (int run = 0; run < 3; ++run) {
    fs::remove(pinFile);
    writePinFile(pinFile, "wrong-pin\n");  // not hex: no digest can hold it by chance
    store = fileStore(pinFile, refusals);
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    EXPECT_FALSE(signs(*k));
  }
  EXPECT_EQ(calls("C_Login 1"), 1) << "a restart sent a refused PIN again";
  ::unsetenv("VELQUOR_TEST_PKCS11_HIDE_FLAGS");
  EXPECT_EQ(testing::slurp(refusals).find("wrong-pin"), std::string::npos);
  loginAtTheConsole();
  fs::remove(log);
  testpki::writeFile(pinFile, "1234\n");  // mended
  store = fileStore(pinFile, refusals);
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  EXPECT_TRUE(signs(*k));
  EXPECT_EQ(calls("C_Login 1"), 1);
}

// A service waiting for its token walks the store every turn: with tokens
// there that give no certificate to choose, it holds one session a token
// however long it waits, and a key chosen after that signs as ever. (The
// module started again after quiet walks is shown where the module is the
// program's own, in a process of its own: the user unit's test.)
TEST_F(Pkcs11StoreTest, WaitingWalksHoldOneSessionAToken) {
  store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
  for (int turn = 0; turn < 200; ++turn) {
    auto none = choose("no such seal");
    ASSERT_FALSE(none);
    ASSERT_TRUE(none.error().is(keys::kNoCertificate)) << none.error().message();
  }
  EXPECT_EQ(calls("C_OpenSession") - calls("C_CloseSession"), 2) << "one a token, the two tokens";
  EXPECT_LE(calls("C_OpenSession"), 4);
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  (void)choose("no such seal");  // a walk while the key lives leaves it be
  console.input += "1234\n";
  EXPECT_TRUE(signs(*k));
}

// A login answered as locked never checked the PIN (a TPM in its lockout,
// which other programs' wrong PINs cause and which clears by itself): the
// run ends, but nothing is held against the file, which logs in once the
// lockout is over.
TEST_F(Pkcs11StoreTest, ALockedAnswerIsNotHeldAgainstThePinFile) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals";
  fs::remove(refusals);
  writePinFile(pinFile, "1234\n");
  ::setenv("VELQUOR_TEST_PKCS11_LOGIN_ANSWERS", std::to_string(CKR_PIN_LOCKED).c_str(), 1);
  store = fileStore(pinFile, refusals);
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  const auto locked = signs(*k);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(kPinLocked));
  EXPECT_FALSE(locked.error().is(kNeedsUser));
  EXPECT_TRUE(locked.error().message().ends_with("is locked (the PIN in " + pinFile +
                                                 " was not checked): it is given again once the PIN is unblocked"))
      << locked.error().message();
  // A second look, as a waiting service makes: asked again, nothing held.
  EXPECT_TRUE(signs(*k).error().is(kPinLocked));
  EXPECT_EQ(calls("C_Login 1"), 2);
  EXPECT_EQ(testing::slurp(refusals), "");
  ::unsetenv("VELQUOR_TEST_PKCS11_LOGIN_ANSWERS");
  fs::remove(log);
  store = fileStore(pinFile, refusals);
  k = choose("Token RSA");
  ASSERT_TRUE(k);
  EXPECT_TRUE(signs(*k));
  EXPECT_EQ(calls("C_Login 1"), 1);
}

// The file's PIN goes to the token that took it first and to no other that
// shows the certificate (a copy of the card, or a token someone plugged in
// to learn the PIN): that one gets no login at all, and the run is told
// why, naming both. A person's login at the console gives the PIN to the
// token that is there.
TEST_F(Pkcs11StoreTest, APinFileGoesOnlyToTheTokenThatTookItFirst) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals";
  fs::remove(refusals);
  writePinFile(pinFile, "1234\n");
  {  // another token, of the same label, took this PIN before
    PosixFileSystem files;
    PosixRandom keyRandom;
    keys::PinRecord record(&files, keyRandom, refusals);
    auto held = record.lock();
    ASSERT_TRUE(held);
    auto answer = record.answer("1234");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(record.hold(std::string("Velquor\x1f"
                                        "Copy\x1f"
                                        "0000000000000000\x1f"
                                        "Seal RSA"),
                            *answer));
  }
  testing::CapturedLines lines;
  Logger logger(lines, clock);
  const auto withFile = [&] {
    store = fileStore(pinFile, refusals);
    store->setLogger(&logger);
  };
  withFile();
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  for (int turn = 0; turn < 2; ++turn) {
    const auto refused = signs(*k);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is(kNeedsUser)) << "waited for, as a missing token";
    EXPECT_NE(refused.error().message().find("the PIN in " + pinFile +
                                             " belongs to token \"Seal RSA\" (Velquor Copy, "
                                             "serial 0000000000000000), and token \"Seal RSA\" (SoftHSM project "),
              std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(calls("C_Login 1"), 0);
  ASSERT_EQ(lines.lines.size(), 1u);  // warned once
  EXPECT_NE(lines.lines[0].find("level=WARN msg=\"the PIN in " + pinFile + " belongs to"), std::string::npos)
      << lines.lines[0];

  // The PIN typed at the console moves it to this token; the file follows.
  store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input,
                                        UnattendedPins{std::nullopt, std::nullopt, refusals});
  console.input += "1234\n";
  k = choose("Token RSA");
  ASSERT_TRUE(k);
  ASSERT_TRUE(signs(*k));
  withFile();
  k = choose("Token RSA");
  ASSERT_TRUE(k);
  EXPECT_TRUE(signs(*k));
  EXPECT_EQ(calls("C_Login 1"), 2);
}

// A login that finds the token gone finds it again by its certificate: a
// token that came back in its place but is another (a card swapped while
// the reader service settled) gets nothing from the file, and is told so at
// the next login as any other token is.
TEST_F(Pkcs11StoreTest, APinFileIsNotSentToAnotherTokenFoundInPlaceOfItsOwn) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals", unsettled = dir_ + "/unsettled";
  fs::remove(refusals);
  writePinFile(pinFile, "1234\n");
  const auto run = [&] {
    store = fileStore(pinFile, refusals);
    auto k = choose("Token RSA");
    EXPECT_TRUE(k);
    return k;
  };
  auto first = run();
  ASSERT_TRUE(first && signs(*first));  // the token takes the PIN, and holds it
  testpki::writeFile(unsettled, "1\n");
  ::setenv("VELQUOR_TEST_PKCS11_UNSETTLED", unsettled.c_str(), 1);
  ::setenv("VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED", "Other Seal", 1);
  auto k = run();
  ASSERT_TRUE(k);
  const auto swapped = signs(*k);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().message().find("was removed"), std::string::npos) << swapped.error().message();
  const auto told = signs(*k);
  ASSERT_FALSE(told);
  EXPECT_NE(told.error().message().find("and token \"Other Seal\" (SoftHSM project"), std::string::npos)
      << told.error().message();
  EXPECT_EQ(calls("C_Login 1"), 1) << "the file's PIN went to the other token";
  ::unsetenv("VELQUOR_TEST_PKCS11_LABEL");
  ::unsetenv("VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED");
  ::unsetenv("VELQUOR_TEST_PKCS11_UNSETTLED");
  EXPECT_TRUE(signs(*k)) << "its own token back";
  EXPECT_EQ(calls("C_Login 1"), 2);
}

// A card that will not say what it is once it is back (C_GetTokenInfo
// fails, as a hostile card may make it) is not taken for the one before.
TEST_F(Pkcs11StoreTest, ATokenThatCannotSayWhatItIsGetsNoPinFromTheFile) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals", unsettled = dir_ + "/unsettled";
  fs::remove(refusals);
  writePinFile(pinFile, "1234\n");
  const auto run = [&] {
    store = fileStore(pinFile, refusals);
    return choose("Token RSA");
  };
  auto first = run();
  ASSERT_TRUE(first && signs(*first));
  testpki::writeFile(unsettled, "1\n");
  ::setenv("VELQUOR_TEST_PKCS11_UNSETTLED", unsettled.c_str(), 1);
  ::setenv("VELQUOR_TEST_PKCS11_LABEL_AFTER_UNSETTLED", "Other Seal", 1);
  ::setenv("VELQUOR_TEST_PKCS11_INFO_FAILS_AFTER_UNSETTLED", "1", 1);
  auto k = run();
  ASSERT_TRUE(k);
  const auto swapped = signs(*k);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().message().find("came back in its place"), std::string::npos) << swapped.error().message();
  EXPECT_EQ(calls("C_Login 1"), 1) << "the file's PIN went to a token that would not say what it is";
  ::unsetenv("VELQUOR_TEST_PKCS11_LABEL");
}

// A device error may come after the card checked the PIN: the file's PIN
// is not sent again on the strength of it.
TEST_F(Pkcs11StoreTest, ADeviceErrorAtTheLoginIsNotTakenForARemovalToRetry) {
  const std::string pinFile = dir_ + "/pin", refusals = dir_ + "/refusals";
  fs::remove(refusals);
  writePinFile(pinFile, "1234\n");
  ::setenv("VELQUOR_TEST_PKCS11_LOGIN_ANSWERS", std::to_string(CKR_DEVICE_ERROR).c_str(), 1);
  store = fileStore(pinFile, refusals);
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  EXPECT_FALSE(signs(*k));
  EXPECT_EQ(calls("C_Login 1"), 1);
  ::unsetenv("VELQUOR_TEST_PKCS11_LOGIN_ANSWERS");
  EXPECT_TRUE(signs(*k)) << "the next login, its flags read afresh";
}

// Two instances started together with two different wrong PINs: the
// second, let through the record's lock after the first, reads the token's
// flags again and sends nothing, so one try is spent, not two.
TEST_F(Pkcs11StoreTest, TwoInstancesWithTwoWrongPinsSpendOneTry) {
  const std::string refusals = dir_ + "/refusals";
  fs::remove(refusals);
  for (const char* pin : {"wrong-one", "wrong-two"}) {
    writePinFile(dir_ + "/" + pin, std::string(pin) + "\n");
  }
  store.reset();  // each instance starts the module afresh, as a process of its own
  auto held = PosixFileSystem().lockFile(refusals + ".lock");
  ASSERT_TRUE(held);
  std::vector<pid_t> instances;
  for (const char* pin : {"wrong-one", "wrong-two"}) {
    const pid_t child = ::fork();
    if (child == 0) {
      held->reset();  // the parent's copy of the lock's file, which would hold it here for ever
      Pkcs11Store own(VELQUOR_TEST_PKCS11_SHIM, console, input,
                      UnattendedPins{dir_ + "/" + pin, std::nullopt, refusals});
      auto k = keys::fromStore("Token RSA", own, clock);
      der::Bytes digest(32, 1);
      const bool signedIt = k && k->signer->Sign(random, digest, Hash::Sha256).has_value();
      ::_exit(k ? (signedIt ? 3 : 0) : 2);
    }
    instances.push_back(child);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both wait at the lock
  held->reset();
  for (const pid_t child : instances) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(calls("C_Login 1"), 1);
  // A person's good login clears what the token says of the lost try.
  store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
  console.input += "1234\n";
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  EXPECT_TRUE(signs(*k));
}

// Once the token says a try was lost since its last good login, nothing is
// sent from the file: only a person at a console may spend the next try.
TEST_F(Pkcs11StoreTest, APinFileIsNeverSentOnceTheTokenSaysATryWasLost) {
  const std::string pinFile = dir_ + "/pin";
  writePinFile(pinFile, "1234\n");
  for (const char* flags : {"131072" /* CKF_USER_PIN_FINAL_TRY */, "65536" /* CKF_USER_PIN_COUNT_LOW */}) {
    SCOPED_TRACE(flags);
    fs::remove(log);
    ::setenv("VELQUOR_TEST_PKCS11_FLAGS", flags, 1);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input, UnattendedPins{pinFile});
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    auto got = signs(*k);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kNeedsUser));
    EXPECT_NE(got.error().message().find("give the PIN once in a console"), std::string::npos) << got.error().message();
    EXPECT_EQ(calls("C_Login 1"), 0);
  }
}

TEST(PinFilePath, TheNamedFileElseTheServiceCredentialWhereThereIsOne) {
  testing::TempDir dir;
  testing::FakeEnvironment env;
  EXPECT_EQ(pinFilePath(env), std::nullopt);
  env.vars["CREDENTIALS_DIRECTORY"] = dir.path;
  EXPECT_EQ(pinFilePath(env), std::nullopt);  // the service was given no PIN
  testpki::writeFile(dir.path + "/velquor-signer.pin", "1234");
  EXPECT_EQ(pinFilePath(env), dir.path + "/velquor-signer.pin");
  env.vars["VELQUOR_SIGNER_PIN_FILE"] = "/elsewhere/pin";
  EXPECT_EQ(pinFilePath(env), "/elsewhere/pin");
  // The per-signature PIN likewise, by names of its own.
  EXPECT_EQ(signPinFilePath(env), std::nullopt);
  testpki::writeFile(dir.path + "/velquor-signer.sign-pin", "5678");
  EXPECT_EQ(signPinFilePath(env), dir.path + "/velquor-signer.sign-pin");
  env.vars["VELQUOR_SIGNER_SIGN_PIN_FILE"] = "/elsewhere/sign-pin";
  EXPECT_EQ(signPinFilePath(env), "/elsewhere/sign-pin");
}

TEST_F(Pkcs11StoreTest, WhatTheTokenSaysOfItsPinShapesTheDialogue) {
  const struct {
    unsigned long flags;
    const char* input;
    const char* shown;
    std::string error;
    int logins;
  } cases[] = {
      {0x40000 /* CKF_USER_PIN_LOCKED */, "1234\n", "", "the token's key: the PIN of token \"Seal RSA\" is locked", 0},
      {0x20000 /* CKF_USER_PIN_FINAL_TRY */, "1234\n", "PIN for Seal RSA (the last try before the PIN locks): \n", "",
       1},
      {0x100 /* CKF_PROTECTED_AUTHENTICATION_PATH */, "", "Enter the PIN for Seal RSA on the reader's PIN pad.\n", "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    fs::remove(log);
    console.out.clear();
    ::setenv("VELQUOR_TEST_PKCS11_FLAGS", std::to_string(c.flags).c_str(), 1);
    ::setenv("VELQUOR_TEST_PKCS11_PAD_PIN", "1234", 1);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += c.input;
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    auto done = signs(*k);
    EXPECT_EQ(done ? "" : done.error().message(), c.error);
    EXPECT_EQ(console.out, c.shown);
    EXPECT_EQ(calls("C_Login 1"), c.logins);
  }
}

// The per-signature login takes its PIN from the console, or unattended
// from the sign-PIN file, else from the PIN file.
TEST_F(Pkcs11StoreTest, AKeyThatAsksForItsPinAtEverySignatureGetsIt) {
  const std::string pinFile = dir_ + "/pin", signPinFile = dir_ + "/sign-pin";
  for (const std::string& file : {pinFile, signPinFile}) {
    writePinFile(file, "5678\n");
  }
  const struct {
    const char* name;
    UnattendedPins pins;
    int prompts;
  } cases[] = {
      {"the console", {}, 3},
      {"the sign-PIN file", {pinFile, signPinFile}, 0},
      {"the PIN file", {pinFile}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    console.out.clear();
    if (c.prompts) console.input += "5678\n5678\n5678\n";
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input, c.pins);
    auto k = choose("Always");
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE(signs(*k));
    ASSERT_TRUE(signs(*k));
    EXPECT_EQ(calls("C_Login 1"), 1);
    EXPECT_EQ(calls("C_Login 2"), 2);
    EXPECT_EQ(testing::occurrences(console.out, "PIN for Seal EC: "), c.prompts);
  }
}

TEST_F(Pkcs11StoreTest, ATokenPulledOutAndPutBackSignsAgain) {
  console.input = "1234\n1234\n";
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  ASSERT_TRUE(signs(*k));
  testpki::writeFile(unplugged, "");
  auto out = signs(*k);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the token's key: token \"Seal RSA\" is missing: plug it in");
  fs::remove(unplugged);
  auto back = signs(*k);
  EXPECT_TRUE(back) << back.error().message();
  EXPECT_EQ(calls("C_Login 1"), 2);  // a new session, logged in anew
}

// OpenSC answers C_GetSessionInfo with CKR_OK on a session from before the
// card went out and came back, so the login is the first call to fail. The
// token is found again and the answer typed goes to the card that is there.
TEST_F(Pkcs11StoreTest, ACardOutAndBackInIsFoundAgainWhenTheLoginIsTheFirstCallToNotice) {
  ::setenv("VELQUOR_TEST_PKCS11_STALE", "1", 1);
  for (const bool signedBefore : {false, true}) {
    SCOPED_TRACE(signedBefore ? "logged in and signing" : "idle before the first signature");
    fs::remove(log);
    console.out.clear();
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    if (signedBefore) {
      console.input += "1234\n";
      ASSERT_TRUE(signs(*k));
    }
    testpki::writeFile(unplugged, "");
    (void)store->walk([](const keys::StoreCertificate&) {});  // the module notices, as a reader poll does
    fs::remove(unplugged);
    console.input += "1234\n";
    auto back = signs(*k);
    EXPECT_TRUE(back) << back.error().message();
    EXPECT_TRUE(signs(*k));
    EXPECT_EQ(calls("C_Login 1"), signedBefore ? 2 : 1);
    EXPECT_EQ(testing::occurrences(console.out, "PIN for Seal RSA: "), signedBefore ? 2 : 1);
  }
}

// While the reader service has not yet seen the card come back, OpenSC
// answers logins as removed without reaching the card. A few such answers
// cost nothing: the PIN typed once goes to the card once it is there. A
// card that never settles ends that signature as removed, no try spent.
TEST_F(Pkcs11StoreTest, ALoginAnsweredAsRemovedWhileTheCardSettlesCostsNeitherATryNorAPrompt) {
  const std::string unsettled = dir_ + "/unsettled";
  ::setenv("VELQUOR_TEST_PKCS11_UNSETTLED", unsettled.c_str(), 1);
  const struct {
    int removedAnswers;
    bool signs;
  } cases[] = {{1, true}, {3, true}, {50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removedAnswers);
    fs::remove(log);
    console.out.clear();
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    testpki::writeFile(unsettled, std::to_string(c.removedAnswers));
    console.input += "1234\n";
    auto out = signs(*k);
    EXPECT_EQ(bool(out), c.signs) << (out ? "" : out.error().message());
    if (!c.signs) {
      EXPECT_EQ(out.error().message(),
                "the token's key: token \"Seal RSA\" was removed: plug it in (C_Login: CKR_DEVICE_REMOVED)");
    }
    EXPECT_EQ(calls("C_Login 1"), c.signs ? 1 : 0);
    EXPECT_EQ(testing::occurrences(console.out, "PIN for Seal RSA: "), 1);
    fs::remove(unsettled);
  }
}

// A reader that appears between the count of the slots and their list.
TEST_F(Pkcs11StoreTest, ASlotThatAppearsWhileTheSlotsAreListedIsListedToo) {
  ::setenv("VELQUOR_TEST_PKCS11_SLOT_APPEARS", "1", 1);
  auto k = choose("Token EC Seal");
  EXPECT_TRUE(k) << k.error().message();
}

// After a per-signature PIN that was empty, wrong or cancelled, the
// operation it was for is ended for real: the next signature starts anew.
TEST_F(Pkcs11StoreTest, AFailedPinForOneSignatureLeavesNoOperationOpen) {
  const struct {
    const char* name;
    std::string answers;  // the token's PIN, then the one for the signature
    const char* first;    // how the first signature ends
    int contextLogins;
  } cases[] = {
      {"empty", "5678\n\n", "the token's key: no PIN was given for token \"Seal EC\"", 1},
      {"wrong", "5678\n0000\n", "the token's key: the PIN for token \"Seal EC\" was wrong", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += c.answers;
    auto k = choose("Always");
    ASSERT_TRUE(k);
    auto first = signs(*k);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with(c.first)) << first.error().message();
    console.input += "5678\n";
    auto next = signs(*k);
    EXPECT_TRUE(next) << next.error().message();
    EXPECT_EQ(calls("C_Login 2"), c.contextLogins);
  }
}

TEST_F(Pkcs11StoreTest, KeysAreFoundWhateverTheModuleTakesInAFindAndAfterTheirHandlesChange) {
  const std::pair<const char*, const char*> cases[] = {
      {"Token RSA", "1234\n"}, {"Token EC", "5678\n"}, {"Second", "5678\n"}, {"K1 Seal", "5678\n"}};
  // A module of the v2.20 era refuses CKA_PUBLIC_KEY_INFO in a find.
  ::setenv("VELQUOR_TEST_PKCS11_NO_PUBLIC_KEY_INFO", "1", 1);
  for (const auto& [filter, pin] : cases) {
    SCOPED_TRACE(filter);
    fs::remove(log);
    fs::remove(generation);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += pin;
    auto k = choose(filter);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE(signs(*k));
    // The token re-initialised: every handle from before is stale.
    testpki::writeFile(generation, "1");
    auto again = signs(*k);
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(calls("C_Login 1"), 1);
  }
}

// A curve the program has no size for: the token says the length, and the
// signature is the token's, checked against the certificate.
TEST_F(Pkcs11StoreTest, ACurveOfAnyNameIsSignedAtTheLengthTheTokenGives) {
  console.input = "5678\n";
  auto k = choose("K1 Seal");
  ASSERT_TRUE(k) << k.error().message();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(signs(*k));
  EXPECT_EQ(calls("C_Sign"), 3);
}

TEST_F(Pkcs11StoreTest, AFailedSignatureSaysInWordsWhatHappenedThenTheCodesName) {
  const std::pair<CK_RV, std::string> cases[] = {
      {CKR_DEVICE_REMOVED, "token \"Seal RSA\" was removed: plug it in (C_Sign: CKR_DEVICE_REMOVED)"},
      {CKR_FUNCTION_CANCELED, "the signature was cancelled on token \"Seal RSA\" (C_Sign: CKR_FUNCTION_CANCELED)"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED,
       "the key on token \"Seal RSA\" may not make this kind of signature (C_Sign: CKR_KEY_FUNCTION_NOT_PERMITTED)"},
      {0x1234, "token \"Seal RSA\" did not sign (C_Sign: CKR 0x1234)"},
  };
  for (const auto& [rv, want] : cases) {
    SCOPED_TRACE(want);
    store = std::make_unique<Pkcs11Store>(VELQUOR_TEST_PKCS11_SHIM, console, input);
    console.input += "1234\n";
    auto k = choose("Token RSA");
    ASSERT_TRUE(k);
    ::setenv("VELQUOR_TEST_PKCS11_SIGN_FAILS", std::to_string(rv).c_str(), 1);
    auto failed = signs(*k);
    ::unsetenv("VELQUOR_TEST_PKCS11_SIGN_FAILS");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), want);
    EXPECT_EQ(failed.error().code(), static_cast<std::int64_t>(rv));
  }
}

// Start-up lists each token's objects once per class and reads each
// object's attributes in one pair of calls, however many certificates.
TEST_F(Pkcs11StoreTest, ChoosingReadsEachTokenOnceWhateverItHolds) {
  ASSERT_TRUE(choose(""));                       // the one with content commitment; the question here is the cost
  EXPECT_EQ(calls("C_FindObjectsInit"), 2 * 3);  // two tokens: certificates, public keys, private keys
  // Seal RSA: 1 certificate, 1 public key; Seal EC: 6 certificates, 5 public keys.
  EXPECT_EQ(calls("C_GetAttributeValue"), 2 * (1 + 1 + 6 + 5));
  EXPECT_EQ(calls("C_Login 1"), 0);
}

// A PIN the token cannot take is not sent: a try is not spent on it.
TEST_F(Pkcs11StoreTest, APinOfALengthTheTokenCannotTakeIsNeverSent) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(5000, '7'), " long, and this one has 5000: no login was tried"},
      {"12", " long, and this one has 2: no login was tried"},
  };
  auto k = choose("Token RSA");
  ASSERT_TRUE(k);
  for (const auto& [pin, tail] : cases) {
    console.input += pin + "\n";
    auto refused = signs(*k);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "the token's key: the PIN for token \"Seal RSA\" must be 4 to 255 bytes long"))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(tail)) << refused.error().message();
  }
  EXPECT_EQ(calls("C_Login 1"), 0);
  console.input += "1234\n";
  EXPECT_TRUE(signs(*k));
}

}  // namespace
}  // namespace velquor::posix
