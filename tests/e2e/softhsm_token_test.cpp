// The real binary signing from a PKCS#11 token (SoftHSM2) without a
// certificate file: the PIN from standard input, a token pulled out and put
// back while it runs, and the system's own p11-kit proxy as the default.
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "support/fakes.hpp"
#include "support/softhsm.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPin = "e2e-pin-4711";

// The logins the counting module saw, from its call log.
int loginsIn(const std::string& calls) {
  std::ifstream f(calls);
  int logins = 0;
  for (std::string l; std::getline(f, l);) logins += l == "C_Login 1";
  return logins;
}

class TokenEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    hsm = std::make_unique<testing::SoftHsm>(home + "/hsm");
    hsm->addToken("E2E Token", kPin);
    const auto key = testpki::makeKey(testpki::KeyType::P256);
    testpki::CertProfile p;
    p.subject = "CN=Token Seal,O=Kestrel Ltd";
    p.keyUsage = KU_NON_REPUDIATION;
    hsm->add("E2E Token", kPin, key, testpki::certDer(testpki::makeCert(key, p)), {.id = "\x42"});
    rememberKey(key);
    addSecret(kPin);
    extraEnv["SOFTHSM2_CONF"] = hsm->conf();
  }
  void TearDown() override {
    EndToEnd::TearDown();
    hsm.reset();
  }
  std::vector<std::string> storeArgs() const {
    return {"-server", ws->address(), "-token", token, "-every", "100ms", "-cert", "token seal"};
  }

  std::unique_ptr<testing::SoftHsm> hsm;
};

TEST_F(TokenEndToEnd, SignsFromATokenWithThePinAskedOnce) {
  startWorkspace(3);
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = testing::kSoftHsmModule;
  auto p = start(storeArgs(), std::string(kPin) + "\n");
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=3", 30s)) << p->out();
  ws->addPending({"later", workspace::randomDigest()});
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 30s)) << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_NE(p->out().find("msg=\"signing with\" certificate=\"CN=Token Seal,O=Kestrel Ltd\""), std::string::npos);
  EXPECT_EQ(testing::occurrences(p->out(), "PIN for E2E Token: "), 1) << p->out();
  EXPECT_EQ(ws->record().rejected, 0);
}

TEST_F(TokenEndToEnd, ATokenPulledOutWhileItRunsSignsAgainOncePutBack) {
  startWorkspace(2);
  const std::string out = home + "/unplugged", calls = home + "/calls";
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = VELQUOR_TEST_PKCS11_SHIM;
  extraEnv["VELQUOR_TEST_PKCS11_UNPLUGGED"] = out;
  extraEnv["VELQUOR_TEST_PKCS11_LOG"] = calls;
  auto p = start(storeArgs(), std::string(kPin) + "\n" + kPin + "\n");
  ASSERT_TRUE(p->waitForOutput("msg=signed documents=2", 30s)) << p->out();

  testpki::writeFile(out, "");
  ws->addPending({"while out", workspace::randomDigest()});
  EXPECT_TRUE(p->waitForOutput("token \\\"E2E Token\\\" is missing: plug it in", 10s)) << p->out();
  fs::remove(out);
  EXPECT_TRUE(ws->waitAllSigned(20s)) << ws->summary() << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_EQ(loginsIn(calls), 2);  // once before, once after: never a try on its own
  EXPECT_EQ(testing::occurrences(p->out(), "PIN for E2E Token: "), 2) << p->out();
}

// A renewal written on the token beside the old seal (same subject and
// issuer, a later end) is taken up while the program runs: at a reload, and
// when the old seal is removed as its key is in use (its key then fails, and
// the store's choice is made again). Each is registered before it signs, on
// the same login.
TEST_F(TokenEndToEnd, ARenewalOnTheTokenIsTakenUpAtAReloadAndWhenTheOldSealGoes) {
  startWorkspace(1);
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = testing::kSoftHsmModule;
  auto p = start(storeArgs(), std::string(kPin) + "\n");
  ASSERT_TRUE(ws->waitAllSigned(30s)) << p->out();
  const auto renew = [&](const char* id, long days) {
    const auto key = testpki::makeKey(testpki::KeyType::P256);
    testpki::CertProfile profile;
    profile.subject = "CN=Token Seal,O=Kestrel Ltd";
    profile.keyUsage = KU_NON_REPUDIATION;
    profile.validDays = days;
    const auto der = testpki::certDer(testpki::makeCert(key, profile));
    hsm->add("E2E Token", kPin, key, der, {.id = id});
    rememberKey(key);
    return der;
  };
  const auto registered = [&](const std::string& der) {
    return ws->waitFor(20s, [&](const workspace::Record& r) { return r.registeredCertificate == der; });
  };

  const auto second = renew("\x43", 730);
  p->signal(SIGHUP);
  ASSERT_TRUE(registered(second)) << p->out();
  ws->addPending({"after the reload", workspace::randomDigest()});
  EXPECT_TRUE(ws->waitAllSigned(20s)) << ws->summary() << p->out();

  const auto third = renew("\x44", 1000);
  hsm->remove("E2E Token", kPin, "\x43");
  ws->addPending({"after the old one went", workspace::randomDigest()});
  ASSERT_TRUE(registered(third)) << p->out();
  EXPECT_TRUE(ws->waitAllSigned(20s)) << ws->summary() << p->out();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  EXPECT_EQ(ws->record().rejected, 0);
  EXPECT_EQ(ws->record().accepted.size(), 3u);
  EXPECT_EQ(testing::occurrences(p->out(), "msg=\"signing with\""), 3) << p->out();
  EXPECT_EQ(testing::occurrences(p->out(), "PIN for E2E Token: "), 1) << p->out();
}

TEST_F(TokenEndToEnd, TheSystemsProxyModuleReachesTheTokenByDefault) {
  // SoftHSM2 registered for this user only, as p11-kit reads it.
  fs::create_directories(home + "/.config/pkcs11/modules");
  testpki::writeFile(home + "/.config/pkcs11/modules/softhsm2.module",
                     std::string("module: ") + testing::kSoftHsmModule + "\n");
  startWorkspace(1);
  auto p = start(storeArgs(), std::string(kPin) + "\n");
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 30s)) << p->out() << p->err();
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
}

TEST_F(TokenEndToEnd, AtTheEndOfInputNoPinCanComeSoTheRunEndsWithStatus1) {
  startWorkspace(1);
  const std::string calls = home + "/calls";
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = VELQUOR_TEST_PKCS11_SHIM;
  extraEnv["VELQUOR_TEST_PKCS11_LOG"] = calls;
  auto p = start(storeArgs(), "");
  EXPECT_EQ(p->wait(20s), 1) << p->out();
  EXPECT_NE(p->out().find("PIN for E2E Token: \ntime="), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("level=ERROR msg=\"the token didn't sign: the token's key: no PIN can be asked for token "
                          "\\\"E2E Token\\\": the input has ended."),
            std::string::npos)
      << p->out();
  EXPECT_EQ(testing::occurrences(p->out(), "PIN for E2E Token: "), 1);
  EXPECT_EQ(loginsIn(calls), 0);
  EXPECT_EQ(ws->record().posts, 0);
}

// Ctrl+C or a terminate signal at the PIN prompt ends the run as it does
// anywhere in the loop: at once, with status 0, without a login, and the
// terminal echoes again.
TEST_F(TokenEndToEnd, AnInterruptAtThePinPromptEndsTheRunAtOnceWithoutALogin) {
  const std::string calls = home + "/calls";
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = VELQUOR_TEST_PKCS11_SHIM;
  extraEnv["VELQUOR_TEST_PKCS11_LOG"] = calls;
  const struct {
    const char* name;
    Input input;
    int signal;  // 0: Ctrl+C typed on the terminal
  } cases[] = {
      {"Ctrl+C on a terminal", Input::Terminal, 0},
      {"SIGTERM on a terminal", Input::Terminal, SIGTERM},
      {"SIGINT on a pipe", Input::OpenPipe, SIGINT},
      {"SIGTERM on a pipe", Input::OpenPipe, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    startWorkspace(1);
    auto p = start(storeArgs(), "", true, c.input);
    ASSERT_TRUE(p->waitForOutput("PIN for E2E Token: ", 20s)) << p->out();
    std::this_thread::sleep_for(200ms);  // well inside the read
    const auto asked = std::chrono::steady_clock::now();
    if (c.signal != 0)
      p->signal(c.signal);
    else
      p->type("\x03");
    EXPECT_EQ(p->wait(5s), 0) << p->out();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    if (c.input == Input::Terminal) {
      EXPECT_TRUE(p->terminalEchoes());
    }
    EXPECT_EQ(loginsIn(calls), 0);
    EXPECT_EQ(ws->record().posts, 0);
  }
}

// The unattended PIN: a file the variable names, or the service's
// credential. One login, and a wrong PIN costs one try and ends the run.
TEST_F(TokenEndToEnd, APinFileOrTheServiceCredentialLogsInOnceAndAWrongOneEndsTheRun) {
  const std::string calls = home + "/calls";
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = VELQUOR_TEST_PKCS11_SHIM;
  extraEnv["VELQUOR_TEST_PKCS11_LOG"] = calls;
  for (const auto& source : pinSources(kPin, "not-the-pin")) {
    SCOPED_TRACE(source.name);
    fs::remove(calls);
    startWorkspace(2);
    auto p = runWithPinFrom(source, storeArgs(), 20s);
    EXPECT_EQ(p->out().find("PIN for E2E Token:"), std::string::npos) << p->out();
    EXPECT_EQ(loginsIn(calls), 1);
  }
}

// Two instances started together with the same wrong PIN, on a token that
// cannot say a try was lost (SoftHSM2 on a folder it may not write, as under
// the unit's sandbox): the record's lock lets one send it, and the other
// finds the refusal. Then the same PIN written anew at each start, as
// systemd writes a credential, is never sent again.
TEST_F(TokenEndToEnd, AWrongPinGoesOutOnceHoweverManyStartAndHoweverOftenItIsWrittenAnew) {
  const std::string calls = home + "/calls", credentials = home + "/credentials";
  const std::string pin = credentials + "/velquor-signer.pin";
  extraEnv["VELQUOR_SIGNER_PKCS11_MODULE"] = VELQUOR_TEST_PKCS11_SHIM;
  extraEnv["VELQUOR_TEST_PKCS11_LOG"] = calls;
  extraEnv["VELQUOR_TEST_PKCS11_HIDE_FLAGS"] =
      std::to_string(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  extraEnv["CREDENTIALS_DIRECTORY"] = credentials;
  const auto writeAnew = [&](const std::string& content) {
    fs::create_directories(credentials);
    fs::remove(pin);
    testpki::writeFile(pin, content);
    fs::permissions(pin, fs::perms::owner_read);
  };
  startWorkspace(1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(home + "/.local/share/Velquor");  // no refusal yet
    fs::remove(calls);
    writeAnew("wrong-" + std::to_string(round));
    auto a = start(storeArgs(), "");
    auto b = start(storeArgs(), "");
    EXPECT_EQ(a->wait(30s), 1) << a->out();
    EXPECT_EQ(b->wait(30s), 1) << b->out();
    ASSERT_EQ(loginsIn(calls), 1) << a->out() << b->out();
  }
  fs::remove(calls);
  for (int run = 0; run < 3; ++run) {
    writeAnew("wrong-19");
    auto p = start(storeArgs(), "");
    EXPECT_EQ(p->wait(30s), 1) << p->out();
    EXPECT_NE(p->out().find("E2E Token\\\" before: it is not tried again"), std::string::npos) << p->out();
  }
  EXPECT_EQ(loginsIn(calls), 0) << "a refused PIN written anew was sent again";
  writeAnew(kPin);  // mended
  auto mended = start(storeArgs(), "");
  EXPECT_TRUE(mended->waitForOutput("msg=signed documents=1", 30s)) << mended->out();
  EXPECT_EQ(mended->stop(SIGINT, 10s), 0);
  EXPECT_EQ(loginsIn(calls), 1);
  fs::remove(pin);
}

}  // namespace
}  // namespace velquor::e2e
