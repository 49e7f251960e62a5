/*
 * Runs the whole program through app::run against fake files, console, network and signals, and
 * checks exit codes, log lines and the settings left behind. Each test prepares the fakes, calls
 * run with the command line's options, then reads what the fakes recorded. The fakes live as long
 * as the test, so a second run in the same test sees what the first one left. FakeSecrets protects
 * a key by reversing it behind "sealed:", which is why the expected settings hold keys spelt
 * backwards.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pki.hpp"
#include "platform/posix/crypto_openssl.hpp"
#include "support/fake_store.hpp"
#include "support/fakes.hpp"

namespace velquor::app {
namespace {

using testing::answer;

// Follows from configDir in the fixture; a test that changes configDir must look elsewhere.
constexpr const char* kSettings = "/home/u/.config/Velquor/signer.json";
constexpr const char* kWs = "https://ws.example/api/v1/invoicing/signer";
// The two prompts stand on one line because the fake console records what is printed and not what
// is typed.
constexpr const char* kPrompts = "Velquor address (like https://yourcompany.velquor.com): The key from Velquor: ";

// Fixture holding the fakes and a freshly made seal. The key code is the real OpenSSL one, so the
// PEM files are truly parsed and matched.
class AppTest : public ::testing::Test {
 protected:
  // Puts a new P-256 key and its certificate into the fake file system as seal.key and seal.pem,
  // and keeps the same certificate as DER for tests that find it through the store.
  void SetUp() override {
    const auto key = testpki::makeKey(testpki::KeyType::P256);
    testpki::CertProfile profile;
    profile.subject = "CN=Seal,O=Kestrel Ltd";
    const auto cert = testpki::makeCert(key, profile);
    fs.files["seal.pem"] = {testpki::certPem(cert), 0600};
    const auto der = testpki::certDer(cert);
    seal.assign(der.begin(), der.end());
    fs.files["seal.key"] = {testpki::keyPem(key, testpki::KeyForm::Pkcs8), 0600};
  }
  // Adds the program's name in front, as a real argument list has it, and returns the exit code. A
  // null manager means the run is not under a service manager.
  int run(std::vector<std::string> args, ServiceManager* manager = nullptr) {
    args.insert(args.begin(), "velquor-signer");
    System sys{env, fs, secrets, console, signals, clock, http, random, keys, store, configDir, '/'};
    sys.service = manager;
    return app::run(args, sys);
  }
  // Throws when no settings were written, so a test cannot mistake a missing file for an empty
  // one.
  std::string settings() const { return fs.files.at(kSettings).data; }
  // The part must lie within a single recorded line; text spread over two lines is not found.
  bool logged(const std::string& part) const {
    for (const auto& l : console.lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Registration succeeds, then an interrupt arrives while the list is fetched.
  void expectInterruptedRun() {
    // The order matters: the certificate is registered first, then the list is fetched. The
    // callback uses signals.armed, so the run must have set up its interrupt handling before that
    // fetch.
    http.expect("PUT", std::string(kWs) + "/certificate", answer(204));
    http.expectDuring("GET", std::string(kWs) + "/requests", fail("GET: the request was cancelled"),
                      [this] { signals.armed->cancel(); });
  }

  testing::FakeEnvironment env;
  testing::FakeFileSystem fs;
  testing::FakeSecrets secrets;
  testing::FakeConsole console;
  testing::FakeSignals signals;
  testing::FixedClock clock;
  testing::StrictHttp http;
  testing::FakeRandom random;
  posix::OpenSslKeys keys;
  testing::FakeStore store;
  der::Bytes seal;  // the certificate of seal.pem, as a store shows it
  std::optional<std::string> configDir = "/home/u/.config";
};

// Covers a complete run without questions. The three slashes after the address are dropped before
// it is saved, and "k3y" is stored as "sealed:y3k" yet sent as "Bearer k3y". The interrupted fetch
// is logged as an error, but the exit code is still 0.
TEST_F(AppTest, WithOptionsNoPromptSettingsRememberedAndAnInterruptEndsWithZero) {
  expectInterruptedRun();
  EXPECT_EQ(run({"-server", "https://ws.example///", "-token", "k3y", "-cert-file", "seal.pem", "-key-file", "seal.key",
                 "-every", "1h"}),
            0);
  EXPECT_EQ(settings(), "{\n  \"server\": \"https://ws.example\",\n  \"token\": \"sealed:y3k\"\n}");
  ASSERT_EQ(console.lines.size(), 3u);
  // The match stops after the first digit of the year, so it does not depend on the day the test
  // runs.
  EXPECT_NE(
      console.lines[0].find("level=INFO msg=\"signing with\" certificate=\"CN=Seal,O=Kestrel Ltd\" \"valid until\"=2"),
      std::string::npos);
  EXPECT_NE(console.lines[1].find("msg=connected"), std::string::npos);
  EXPECT_NE(console.lines[2].find("level=ERROR msg=signing err=\"GET: the request was cancelled\""), std::string::npos);
  EXPECT_EQ(console.out.find("Press Enter"), std::string::npos);
  // The key must not show up in the output, neither in a prompt nor in a log line.
  EXPECT_EQ(console.out.find("k3y"), std::string::npos);
  EXPECT_TRUE(signals.undone);
  ASSERT_TRUE(http.seen[0].authorization);
  EXPECT_EQ(http.seen[0].authorization->view(), "Bearer k3y");
}

TEST_F(AppTest, WithoutACertificateFileTheStoreIsSearchedWithTheCertText) {
  // The store offers the certificate together with a reachable key, so no key file is named.
  store.expectWalk({{seal, keys::KeyReach::Yes}});
  expectInterruptedRun();
  // The text has blanks around it and a small k, and still matches "Kestrel Ltd".
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "k3y", "-cert", " kestrel "}), 0);
  EXPECT_TRUE(logged("level=INFO msg=\"signing with\" certificate=\"CN=Seal,O=Kestrel Ltd\""));

  store.expectRefusal(Error::system("Access is denied.", 5));
  // The empty line answers the "Press Enter" question that follows a failed start.
  console.input = "\n";
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "k3y", "-cert", "kestrel"}), 1);
  EXPECT_TRUE(logged("level=ERROR msg=\"the certificate store: Access is denied.\""));
}

TEST_F(AppTest, PromptsAnswerInOrderAndAKeySourceFailureIsFatalAfterSaving) {
  // Three answers: the address, the key with blanks and a carriage return to be trimmed, and an
  // empty line for the closing question. The key saved is "typed-key", reversed to "yek-depyt".
  console.input = "https://ws.example/\n  typed-key \r\n\n";
  // The missing certificate file is noticed after the settings are saved, so the answers typed are
  // not lost with the failed start.
  EXPECT_EQ(run({"-cert-file", "missing.pem", "-key-file", "seal.key"}), 1);
  EXPECT_TRUE(console.out.starts_with(kPrompts));
  EXPECT_TRUE(logged("level=ERROR msg=\"open missing.pem: no such file or directory\"\n"));
  EXPECT_TRUE(console.out.ends_with("Press Enter to close."));
  EXPECT_EQ(settings(), "{\n  \"server\": \"https://ws.example\",\n  \"token\": \"sealed:yek-depyt\"\n}");
  // The input was used up exactly, so no question was skipped and none was asked twice.
  EXPECT_EQ(console.readPos, console.input.size());
  EXPECT_EQ(console.echoOffCalls, 0);
}

TEST_F(AppTest, OnATerminalTheKeyIsReadWithEchoOff) {
  console.terminal = true;
  console.input = "https://ws.example\nhidden\n\n";
  EXPECT_EQ(run({"-cert-file", "seal.pem"}), 1);
  EXPECT_EQ(console.echoOffCalls, 1);
  EXPECT_FALSE(console.echoIsOff);
  // With echo off the user's own Enter is not shown, so the program prints the line break after
  // the key itself.
  EXPECT_TRUE(console.out.starts_with(std::string(kPrompts) + "\n"));
  EXPECT_TRUE(logged("msg=\"-cert-file needs -key-file\""));
}

// With no input both questions are still asked, and the empty address is refused afterwards. That
// happens before a folder or file is written and before signals are arranged, which the last
// checks prove.
TEST_F(AppTest, NothingGivenFailsTheAddressTestWithoutWritingSettings) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(console.out.substr(0, std::string(kPrompts).size()), kPrompts);
  EXPECT_TRUE(logged("level=ERROR msg=\"the address must start with https://\" address=\"\"\n"));
  EXPECT_TRUE(console.out.ends_with("Press Enter to close."));
  EXPECT_TRUE(fs.files.find(kSettings) == fs.files.end());
  EXPECT_TRUE(fs.dirs.empty());
  EXPECT_EQ(signals.arrangements, 0);
}

// Fixes the order of the key's sources. An option beats the environment: "opt" is saved as "tpo".
// An empty -token= sets the environment aside, so the remembered key is used or, without one, the
// user is asked. An unprotected remembered key is accepted and written back protected. One that
// cannot be opened leads to the question, and an empty answer is saved as an empty key.
TEST_F(AppTest, WhereTheKeyComesFrom) {
  struct Case {
    std::string env;  // VELQUOR_SIGNER_TOKEN, "-" for unset
    std::vector<std::string> args;
    std::string remembered;  // the token member in the file
    std::string input;
    std::string want;  // the key written back, protected
  };
  const Case cases[] = {
      {"envkey", {}, "", "", "sealed:yekvne"},
      {"envkey", {"-token", "opt"}, "sealed:rebmem", "", "sealed:tpo"},
      {"envkey", {"-token="}, "sealed:rebmem", "", "sealed:rebmem"},
      {"envkey", {"-token="}, "", "typed\n", "sealed:depyt"},
      {"-", {}, "plain-old", "", "sealed:dlo-nialp"},
      {"-", {}, "sealed:broken", "\n", ""},
  };
  for (const auto& c : cases) {
    fs.files[kSettings] = {"{\"server\":\"https://ws.example\",\"token\":\"" + c.remembered + "\"}", 0600};
    // The run removes the variable from the environment, so it is set afresh for each row.
    env.vars.clear();
    if (c.env != "-") env.vars["VELQUOR_SIGNER_TOKEN"] = c.env;
    console = {};
    // The added line break answers the closing question, after any answer the row itself gives.
    console.input = c.input + "\n";
    auto args = c.args;
    // A missing certificate file ends each run with 1 after the settings are written, so no
    // network answers need preparing.
    args.insert(args.end(), {"-cert-file", "missing"});
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(settings(), "{\n  \"server\": \"https://ws.example\",\n  \"token\": \"" + c.want + "\"\n}") << c.env;
    // The remembered address is enough, so only the key may be asked for.
    EXPECT_EQ(console.out.find("Velquor address"), std::string::npos);
    // Holds also in rows where the option won: the variable is removed whether or not its key was
    // used.
    EXPECT_FALSE(env.get("VELQUOR_SIGNER_TOKEN")) << "the key stays in the environment";
  }
}

TEST_F(AppTest, AnUnwritableSettingsFolderIsOnlyAWarning) {
  // The folder cannot be made, yet the run still registers and fetches, so the prepared answers
  // are needed.
  fs.failDirs = true;
  expectInterruptedRun();
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "t", "-cert-file", "seal.pem", "-key-file", "seal.key"}),
            0);
  EXPECT_TRUE(
      logged("level=WARN msg=\"couldn't save the settings for next time\" err=\"mkdir /home/u/.config/Velquor: "
             "permission denied\""));
}

// A key file others may read is used, as ever, and said at each start.
TEST_F(AppTest, AKeyFileOthersMayReadIsUsedAndSaid) {
  // The text is the file system's own description, and the log must repeat it unchanged, advice
  // included.
  fs.readableBy["seal.key"] = "other users (mode 0644): chmod 600 seal.key";
  expectInterruptedRun();
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "t", "-cert-file", "seal.pem", "-key-file", "seal.key"}),
            0);
  EXPECT_TRUE(
      logged("level=WARN msg=\"the key file can be read by others\" file=seal.key \"readable by\"=\"other "
             "users (mode 0644): chmod 600 seal.key\""))
      << console.out;
  EXPECT_TRUE(logged("msg=\"signing with\""));
}

// The start says once that the settings could not be saved; forgetting a
// refused key there after adds nothing.
TEST_F(AppTest, ForgettingARefusedKeyInAnUnwritableFolderIsSilent) {
  fs.failDirs = true;
  // A refused key makes the run try to forget it, which means writing settings in the folder that
  // has just failed.
  http.expect("PUT", std::string(kWs) + "/certificate", answer(401));
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "t", "-cert-file", "seal.pem", "-key-file", "seal.key"}),
            1);
  EXPECT_TRUE(logged("couldn't save the settings for next time"));
  EXPECT_FALSE(logged("couldn't forget"));
  // The search starts just after the first warning's text, past that line's own level, so it finds
  // only a second warning.
  EXPECT_EQ(console.out.find("level=WARN", console.out.find("couldn't save the settings") + 1), std::string::npos)
      << console.out;
}

// Settings another user could have planted are not the run's end: they are
// neither used nor written, the run says why, and goes on as with none, a
// refused key included.
TEST_F(AppTest, UntrustedSettingsAreIgnoredAndNeverWritten) {
  const std::string why = "the folder /home/u/.config/Velquor belongs to another user: move it away";
  fs.files[kSettings] = {"{\"server\": \"https://planted.example\", \"token\": \"planted\"}", 0600};
  // Both the file and its folder are marked, and the run reports the reason twice: once for
  // ignoring the settings and once for not saving them.
  fs.untrusted[kSettings] = why;
  fs.untrusted["/home/u/.config/Velquor"] = why;
  http.expect("PUT", std::string(kWs) + "/certificate", answer(401));
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "t", "-cert-file", "seal.pem", "-key-file", "seal.key"}),
            1);
  EXPECT_TRUE(logged("level=WARN msg=\"ignored the settings\" err=\"" + why + "\""));
  EXPECT_TRUE(logged("level=WARN msg=\"couldn't save the settings for next time\" err=\"" + why + "\""));
  EXPECT_FALSE(logged("couldn't forget the refused key"));
  // The planted file is unchanged to the byte, even though the refused key would otherwise have
  // been forgotten in it.
  EXPECT_EQ(settings(), "{\"server\": \"https://planted.example\", \"token\": \"planted\"}");
}

// A 401 to the registration empties the token and keeps the server, so the next start has to ask
// only for the key.
TEST_F(AppTest, ARefusedKeyIsForgottenAndTheAddressKept) {
  http.expect("PUT", std::string(kWs) + "/certificate", answer(401));
  EXPECT_EQ(run({"-server", "https://ws.example", "-token", "old", "-cert-file", "seal.pem", "-key-file", "seal.key"}),
            1);
  EXPECT_EQ(settings(), "{\n  \"server\": \"https://ws.example\",\n  \"token\": \"\"\n}");
  EXPECT_TRUE(
      logged("level=ERROR msg=\"Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing\"\n"));
  EXPECT_TRUE(console.out.ends_with("Press Enter to close."));
}

// Run by a service manager with nobody at a terminal, what would be asked
// for ends the run at once, saying how to give it: no prompt reaches the
// journal, and no request goes out with an empty key. The reason is the
// manager's last status, as every ending's is.
TEST_F(AppTest, UnderAServiceManagerWhatCannotBeAskedForEndsTheRunSayingHowToGiveIt) {
  // Each row gets one step further: no address, then no key, then a certificate file that is
  // missing. says is the beginning of the message, which is looked for in the log and in the
  // status.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-token", "t", "-cert-file", "seal.pem", "-key-file", "seal.key"}, "no Velquor address is given or remembered"},
      {{"-server", "https://ws.example", "-cert-file", "seal.pem", "-key-file", "seal.key"},
       "no key from Velquor is given or remembered, and nobody can be asked for one here: run velquor-signer once in "
       "a console to give it, or give it in VELQUOR_SIGNER_TOKEN in the service's environment"},
      {{"-server", "https://ws.example", "-token", "t", "-cert-file", "missing.pem", "-key-file", "seal.key"},
       "open missing.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    console = {};
    testing::FakeServiceManager manager;
    EXPECT_EQ(run(c.args, &manager), 1);
    EXPECT_EQ(console.out.find("Velquor address (like"), std::string::npos) << console.out;
    EXPECT_EQ(console.out.find("The key from Velquor:"), std::string::npos) << console.out;
    EXPECT_TRUE(logged(std::string("level=ERROR msg=\"") + c.says)) << console.out;
    ASSERT_FALSE(manager.told.empty());
    // Searches from the end, since the manager may be told other things after its last status.
    const auto last = std::find_if(manager.told.rbegin(), manager.told.rend(),
                                   [](const std::string& t) { return t.starts_with("status: "); });
    ASSERT_NE(last, manager.told.rend());
    EXPECT_TRUE(last->starts_with(std::string("status: ") + c.says)) << *last;
  }
  // Checked after the loop, so it covers the three runs together.
  EXPECT_TRUE(http.seen.empty());
}

TEST_F(AppTest, WithoutAConfigDirectoryTheFileIsInTheCurrentOne) {
  // Without a configuration folder the file has another name, lies in the current folder, and no
  // folder is created. The one-letter key reads the same reversed.
  configDir.reset();
  EXPECT_EQ(run({"-server", "http://localhost:8080/", "-token", "t", "-cert-file", "missing", "-key-file", "k"}), 1);
  EXPECT_EQ(fs.files.at("velquor-signer.json").data,
            "{\n  \"server\": \"http://localhost:8080\",\n  \"token\": \"sealed:t\"\n}");
  EXPECT_TRUE(fs.dirs.empty());
}

TEST_F(AppTest, HelpAndOptionErrorsUseStandardError) {
  // Set before asking for help, because the usage text could otherwise show the variable's value
  // as the default of -token.
  env.vars["VELQUOR_SIGNER_TOKEN"] = "secret-from-env";
  EXPECT_EQ(run({"-help"}), 0);
  EXPECT_TRUE(console.err.starts_with("Usage of velquor-signer:\n  -cert string\n"));
  EXPECT_EQ(console.err.find("secret-from-env"), std::string::npos);
  console = {};
  // A duration needs a unit, so "10" is refused. Wrong options end with 2, not the 1 of a failed
  // start, and print nothing to standard output.
  EXPECT_EQ(run({"-every", "10"}), 2);
  EXPECT_TRUE(console.err.starts_with("invalid value \"10\" for flag -every: parse error\nUsage of velquor-signer:\n"));
  EXPECT_TRUE(console.out.empty());
  EXPECT_TRUE(fs.files.find(kSettings) == fs.files.end());
}

}  // namespace
}  // namespace velquor::app
