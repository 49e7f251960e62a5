// The Windows program under Wine against the native test workspace: key
// files over https (the test CA in the prefix's Root store) and http, the
// settings in AppData with the key under DPAPI, a refused key forgotten, a
// seal from Wine's MY store signing through the legacy provider, an
// interrupt that ends a request in flight at once, a console close, log-off
// or shut-down that ends the run at once, the console's code pages left
// alone, plain http to either loopback address, the redirect rule,
// planted system libraries, the command line other programs read, and the
// program as a Windows service. Run by tools/wine-tests.sh, which builds the
// .exe and readies the prefix; skipped elsewhere.
#include <openssl/x509v3.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "support/redirect_cases.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;
using testpki::KeyForm;
using testpki::KeyType;

const char* env(const char* name) { return std::getenv(name); }

std::string windowsPath(const std::string& unixPath) { return "Z:" + unixPath; }

class WineEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (!env("VELQUOR_WINE_SIGNER") || !env("VELQUOR_WINE_PREPARE") || !env("WINEPREFIX"))
      GTEST_SKIP() << "the Windows build runs under tools/wine-tests.sh";
    runAs = {"/usr/bin/wine"};
    program = env("VELQUOR_WINE_SIGNER");
    extraEnv = {{"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "-all"}};
    const passwd* pw = ::getpwuid(::geteuid());
    settings = std::string(env("WINEPREFIX")) + "/drive_c/users/" + (pw ? pw->pw_name : "root") +
               "/AppData/Roaming/Velquor/signer.json";
    fs::remove(settings);
    if (!prepared_) {
      // One test PKI, its CA trusted once and one seal in the store, for the
      // whole prefix: each case runs in a process of its own, and a second CA
      // of the same name would leave Wine's chain engine picking either.
      const std::string prefix = env("WINEPREFIX");
      const std::string shared = prefix + "/velquor-e2e";
      // A name of the prefix's own, so a prefix used before holds no namesake.
      const std::string tag = fs::path(prefix).filename().string();
      sealName_ = "Wine E2E Seal " + tag;
      if (!fs::exists(shared + "/prepared")) {
        fs::create_directories(shared);
        testpki::writeDemoPki(shared);
        ASSERT_EQ(prepare({"root", windowsPath(shared + "/ca.pem")}), 0);
        ASSERT_EQ(prepare({"seal", "velquor-e2e-" + tag, "CN=" + sealName_ + ", O=Kestrel Ltd"}), 0);
        std::ofstream(shared + "/prepared") << "yes\n";
      }
      pki_ = {shared + "/ca.pem", shared + "/server.pem", shared + "/server.key", shared + "/seal.pem",
              shared + "/seal.key"};
      prepared_ = true;
    }
  }

  int prepare(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/wine", env("VELQUOR_WINE_PREPARE")});
    Process p(args, {{"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "-all"}, {"PATH", "/usr/bin:/bin"}}, "", home);
    return p.wait(60s).value_or(-1);
  }

  std::vector<std::string> keyFiles(const std::string& server) const {
    return {"-server", server, "-token", token, "-cert-file", "seal.pem", "-key-file", "seal.key", "-every", "100ms"};
  }
  std::string localhost(bool https) const {
    return std::string(https ? "https" : "http") + "://localhost:" + std::to_string(ws->port());
  }

  std::string settings;
  static inline bool prepared_ = false;
  static inline std::string sealName_;
};

TEST_F(WineEndToEnd, SignsFromKeyFilesAndKeepsTheKeyUnderDpapi) {
  const struct {
    KeyType type;
    KeyForm form;
    bool https;
  } cases[] = {{KeyType::Rsa2048, KeyForm::Pkcs1, true}, {KeyType::P256, KeyForm::Sec1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.https ? "https" : "http");
    startWorkspace(3, c.https);
    makeSeal(c.type, c.form);
    auto p = runUntil(keyFiles(localhost(c.https)), "msg=signed documents=3", 60s, SIGINT, 20s);
    EXPECT_EQ(ws->record().accepted.size(), 3u);
    // Registering, listing and posting, all on one kept connection.
    EXPECT_EQ(ws->record().connections, 1) << ws->summary();
    EXPECT_NE(p->out().find("msg=\"signing with\" certificate=\"CN=E2E Seal,O=Kestrel Ltd\""), std::string::npos);
    const auto saved = slurp(settings);
    EXPECT_NE(saved.find("\"server\": \"" + localhost(c.https) + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"token\": \"dpapi:v1:"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(token), std::string::npos);
  }
}

// The key forms the Linux build takes, here through CNG: an EC key that
// leaves its public point out has it derived, and matches its certificate.
// (Wine 8's CNG imports an ECDSA key on P-256 alone: P-384 answers
// 0xc00000bb, P-521 has no provider. The points of those curves are held
// to OpenSSL's in the unit tests.)
TEST_F(WineEndToEnd, EveryKeyFormSigns) {
  const struct {
    KeyType type;
    KeyForm form;
  } cases[] = {{KeyType::Rsa2048, KeyForm::Pkcs8},     {KeyType::Rsa2048, KeyForm::Pkcs1},
               {KeyType::P256, KeyForm::Pkcs8},        {KeyType::P256, KeyForm::Sec1},
               {KeyType::P256, KeyForm::Sec1NoPublic}, {KeyType::P256, KeyForm::Pkcs8NoPublic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type) * 10 + static_cast<int>(c.form));
    startWorkspace(1, false);
    makeSeal(c.type, c.form);
    auto p = runUntil(keyFiles(localhost(false)), "msg=signed documents=1", 60s, SIGINT, 20s);
    EXPECT_EQ(ws->record().accepted.size(), 1u) << p->out();
  }
}

// Key files on curves by name: Wine's CNG has no named curves, so a P-224
// key is refused in words (Windows 10 signs it), and P-256 signs through
// the fixed-curve algorithm as before.
TEST_F(WineEndToEnd, AKeyFileOnACurveThisCngLacksIsRefusedInWords) {
  startWorkspace(1, false);
  makeSeal(KeyType::P224, KeyForm::Pkcs8);
  auto p = start(keyFiles(localhost(false)), "\n");
  EXPECT_EQ(p->wait(60s), 1) << p->out();
  EXPECT_NE(p->out().find("this system's CNG has no named curves, which a P-224 key needs (Windows 10 or later)"),
            std::string::npos)
      << p->out();
  EXPECT_EQ(ws->record().posts, 0);
}

TEST_F(WineEndToEnd, ARefusedKeyIsForgotten) {
  startWorkspace(1, false, "the-right-key");
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = keyFiles(localhost(false));
  args[3] = "a-wrong-key";
  addSecret("a-wrong-key");
  auto p = start(args, "\n");
  EXPECT_EQ(p->wait(60s), 1) << p->out();
  EXPECT_TRUE(p->out().ends_with("Press Enter to close.")) << p->out();
  EXPECT_EQ(slurp(settings), "{\n  \"server\": \"" + localhost(false) + "\",\n  \"token\": \"\"\n}");
}

TEST_F(WineEndToEnd, SignsWithASealFromTheStoreThroughTheLegacyProvider) {
  startWorkspace(2);
  auto p = runUntil({"-server", localhost(true), "-token", token, "-cert", sealName_, "-every", "100ms"},
                    "msg=signed documents=2", 60s, SIGINT, 20s);
  EXPECT_NE(p->out().find("certificate=\"CN=" + sealName_ + ",O=Kestrel Ltd\""), std::string::npos) << p->out();
  EXPECT_EQ(ws->record().rejected, 0);
}

// The store seal's PIN for a run with nobody at the desk: from the
// credential, or from a file open to this account alone, given silently
// (Wine's legacy provider takes no PIN, so it signs without one). A file
// that others may read ends the run with the reason, before the token.
TEST_F(WineEndToEnd, AStoreSealTakesItsPinFromTheCredentialOrAFileOpenToThisAccountAlone) {
  const std::string file = root_ + "/pin";
  const struct {
    const char* name;
    const char* credential;
    fs::perms mode;  // of the PIN file; none: no file named
    bool signs;
  } cases[] = {
      {"the credential", "1234", fs::perms::none, true},
      {"a file of this account's", "-", fs::perms::owner_read | fs::perms::owner_write, true},
      {"a file that others may read", "-", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(prepare({"credential", c.credential}), 0);
    extraEnv.erase("VELQUOR_SIGNER_PIN_FILE");
    if (c.mode != fs::perms::none) {
      testpki::writeFile(file, "1234\n");
      fs::permissions(file, c.mode);
      extraEnv["VELQUOR_SIGNER_PIN_FILE"] = windowsPath(file);
    }
    startWorkspace(1);
    auto p = start({"-server", localhost(true), "-token", token, "-cert", sealName_, "-every", "100ms"}, "\n");
    if (c.signs) {
      EXPECT_TRUE(p->waitForOutput("msg=signed documents=1", 60s)) << p->out();
      EXPECT_EQ(interrupt(*p, 20s), 0) << p->out();
    } else {
      EXPECT_EQ(p->wait(60s), 1) << p->out();
      EXPECT_NE(p->out().find("the token's PIN: the PIN file " + windowsPath(file) + " can be read by "),
                std::string::npos)
          << p->out();
      EXPECT_EQ(ws->record().posts, 0);
    }
  }
  ASSERT_EQ(prepare({"credential", "-"}), 0);
  extraEnv.erase("VELQUOR_SIGNER_PIN_FILE");
}

TEST_F(WineEndToEnd, AnInterruptEndsARequestInFlightAtOnce) {
  startWorkspace(3, false);
  workspace::Fault slow{200, "[]"};
  slow.delay = 25s;
  ws->addFault(workspace::Endpoint::List, slow);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto p = start(keyFiles(localhost(false)));
  ASSERT_TRUE(ws->waitFor(60s, [](const workspace::Record& r) { return r.lists > 0; })) << p->out();
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(interrupt(*p, 20s), 0) << p->out();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_NE(p->out().find("the request was cancelled"), std::string::npos) << p->out();
}

// Closing the console window, logging off, shutting down: the system runs
// the handler under its console lock, on a thread of its own at
// CtrlRoutine, and ends the process when the handler returns.
TEST_F(WineEndToEnd, ClosingTheConsoleLoggingOffOrShuttingDownEndsTheRunAtOnce) {
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  for (const char* event : {"2", "5", "6"}) {
    SCOPED_TRACE(event);
    startWorkspace(0, false);
    auto p = start(keyFiles(localhost(false)));
    ASSERT_TRUE(p->waitForOutput("msg=connected", 60s)) << p->out();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(prepare({"ctrl", fs::path(program).filename().string(), event}), 0);
    EXPECT_EQ(p->wait(20s), 0) << p->out();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  }
}

// The code pages belong to the console window, which other programs share.
TEST_F(WineEndToEnd, TheConsolesCodePagesAreLeftAsTheyWere) {
  const std::string pages = home + "/pages";
  Process p(
      {"/usr/bin/wine", env("VELQUOR_WINE_PREPARE"), "codepages", windowsPath(pages), windowsPath(program) + " -h"},
      {{"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "-all"}, {"PATH", "/usr/bin:/bin"}}, "", home, Input::Terminal);
  EXPECT_EQ(p.wait(60s), 0) << p.out();
  EXPECT_EQ(slurp(pages), "input 437 output 437");
}

TEST_F(WineEndToEnd, PlainHttpReachesALocalWorkspaceOnEitherLoopbackByTheNameGiven) {
  expectPlainHttpReachesEitherLoopbackByName();
}

TEST_F(WineEndToEnd, PathsGoOutAsBuiltAndRedirectedSignaturesCountOnlyWhenTheyArrive) {
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto s = scenario(0);
  s.pending = {{".", workspace::randomDigest()}, {"..", workspace::randomDigest()}};
  startWorkspace(s, false);
  // The first post is sent on to a page that takes no signature, the second
  // to its own address again.
  workspace::Fault away{301}, again{307};
  away.location = "/api/v1/invoicing/signer/requests";
  again.location = "/api/v1/invoicing/signer/requests/.";
  ws->addFault(workspace::Endpoint::Post, away);
  ws->addFault(workspace::Endpoint::Post, again);
  auto p = start(keyFiles(localhost(false)));
  EXPECT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << p->out();
  EXPECT_TRUE(p->waitForOutput("msg=signed documents=2", 20s)) << p->out();
  EXPECT_EQ(interrupt(*p, 20s), 0);
  std::vector<std::string> targets;
  for (const auto& a : ws->record().accepted) targets.push_back(a.target);
  const std::string base = "/api/v1/invoicing/signer/requests/";
  EXPECT_EQ(targets, (std::vector<std::string>{base + ".", base + ".."}));
  EXPECT_EQ(p->out().find("msg=signed documents=1"), std::string::npos) << p->out();
  EXPECT_EQ(ws->record().rejected, 0);
  EXPECT_EQ(ws->record().posts, 4) << ws->summary();  // the one sent away was never counted
}

// The redirect table the Linux transport is held to in its unit tests, here
// for WinHTTP: each case a registration the workspace sends on.
TEST_F(WineEndToEnd, RedirectsAreFollowedOnlyWithinTheRequestsOrigin) {
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  startWorkspace(0);
  workspace::Workspace plain(scenario(0));
  plain.start();
  workspace::Scenario refusing = scenario(0, "another-key");
  workspace::Workspace other(refusing);
  other.start(workspace::Tls{pki_.serverCert, pki_.serverKey});
  const std::string path = "/api/v1/invoicing/signer/certificate";
  const std::string https = localhost(true), http = "http://localhost:" + std::to_string(plain.port());
  const std::string otherBase = "https://localhost:" + std::to_string(other.port());
  for (const auto& c : testing::redirectCases(https, otherBase, path)) {
    SCOPED_TRACE(c.name);
    workspace::Workspace& from = c.fromHttp ? plain : *ws;
    workspace::Fault redirect{c.status};
    redirect.location = c.to;
    from.addFault(workspace::Endpoint::Register, redirect);
    const int before = ws->record().registers + plain.record().registers;
    auto p = start(keyFiles(c.fromHttp ? http : https));
    if (c.followed) {
      EXPECT_TRUE(p->waitForOutput("msg=connected", 60s)) << p->out();
      EXPECT_EQ(ws->record().registers - before, 2);
    } else {
      const std::string moved = c.to.starts_with("/") ? (c.fromHttp ? http : https) + c.to : c.to;
      EXPECT_TRUE(p->waitForOutput("the workspace moved to " + moved + ": give that address with -server", 60s))
          << p->out();
    }
    EXPECT_EQ(interrupt(*p, 20s), 0) << p->out();
  }
  EXPECT_EQ(other.record().registers, 0);
  EXPECT_EQ(other.record().unauthorised, 0);
}

TEST_F(WineEndToEnd, PlantedSystemLibrariesAreNeverLoaded) {
  const char* planted = env("VELQUOR_WINE_PLANTED");
  if (!planted) GTEST_SKIP() << "no planted libraries were built";
  // Copies beside a copy of the program and in its working folder, with Wine
  // told to prefer such copies over its own.
  const std::string bin = home + "/bin", marks = home + "/marks";
  fs::create_directories(bin);
  fs::create_directories(marks);
  fs::copy_file(program, bin + "/velquor-signer.exe");
  fs::copy_file(env("VELQUOR_WINE_PREPARE"), bin + "/wine_prepare.exe");
  // jsproxy.dll is no library of the program's but one that WinHTTP loads
  // itself: it too must come from the system folder.
  for (const auto* dll : {"crypt32.dll", "winhttp.dll", "bcrypt.dll", "ncrypt.dll", "jsproxy.dll"}) {
    fs::copy_file(std::string(planted) + "/" + dll, bin + "/" + dll);
    fs::copy_file(std::string(planted) + "/" + dll, home + "/" + dll);
  }
  program = bin + "/velquor-signer.exe";
  extraEnv["WINEDLLOVERRIDES"] = "crypt32,winhttp,bcrypt,ncrypt,jsproxy=n,b";
  extraEnv["VELQUOR_PLANTED_MARKS"] = windowsPath(marks);

  // The control: LoadLibraryW's own search does take the planted copy.
  for (const std::string dll : {"bcrypt", "jsproxy"}) {
    Process control({"/usr/bin/wine", bin + "/wine_prepare.exe", "load", dll + ".dll"},
                    {{"WINEPREFIX", env("WINEPREFIX")},
                     {"WINEDEBUG", "-all"},
                     {"PATH", "/usr/bin:/bin"},
                     {"WINEDLLOVERRIDES", dll + "=n,b"},
                     {"VELQUOR_PLANTED_MARKS", windowsPath(marks)}},
                    "", home);
    EXPECT_EQ(control.wait(60s), 0) << dll;
    ASSERT_TRUE(fs::exists(marks + "/loaded-" + dll + ".dll")) << "the planted " << dll << " cannot show itself";
    fs::remove(marks + "/loaded-" + dll + ".dll");
  }

  // Key files over https (winhttp, bcrypt, crypt32 for DPAPI), then a seal
  // from the store (crypt32, advapi32).
  startWorkspace(2);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto files = runUntil(keyFiles(localhost(true)), "msg=signed documents=2", 60s, SIGINT, 20s);
  ws->addPending({"from the store", workspace::randomDigest()});
  auto store = runUntil({"-server", localhost(true), "-token", token, "-cert", sealName_, "-every", "100ms"},
                        "msg=signed documents=1", 60s, SIGINT, 20s);
  for (const auto& e : fs::directory_iterator(marks)) ADD_FAILURE() << "loaded: " << e.path().filename();
}

// Another program reading the running program's command line (from its
// PEB) sees no -token value, wherever it stood.
TEST_F(WineEndToEnd, TheTokenIsBlankedInTheCommandLineOthersRead) {
  startWorkspace(1, true, "a-key-others-must-not-read");
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = keyFiles(localhost(true));
  args.insert(args.end(), {"stray", "--token=" + token});
  auto p = start(args);
  ASSERT_TRUE(p->waitForOutput("msg=signed documents=1", 60s)) << p->out();
  const std::string out = home + "/cmdline.txt";
  EXPECT_EQ(prepare({"cmdline", "velquor-signer.exe", windowsPath(out)}), 0);
  const std::string lines = slurp(out);
  fs::remove(out);
  EXPECT_NE(lines.find("-token"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(token), std::string::npos) << lines;
  EXPECT_EQ(interrupt(*p, 20s), 0);
}

// The program as a Windows service: it signs, a stop ends it within 3 s, a
// refused key is kept (an error event, and the service runs on), a run that
// cannot start stops it with its status as the service-specific exit code
// and an error event, and a console run beside it starts at once. Wine keeps
// no Event Log: its events are read from WINEDEBUG=+eventlog on the stderr
// of the session's first process, which the services inherit; so the test
// starts a session of its own, held open by a plain process (the session's
// end would end the services with it).
// SERVICE_CONTROL_PARAMCHANGE, as winsvc.h defines it.
constexpr int kParamChange = 6;

class WineService : public WineEndToEnd {
 protected:
  void SetUp() override {
    WineEndToEnd::SetUp();
    if (IsSkipped()) return;
    Process({"/usr/bin/wineserver", "-k"}, {{"WINEPREFIX", env("WINEPREFIX")}, {"PATH", "/usr/bin:/bin"}}, "", home)
        .wait(30s);
    keeper_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/wine", env("VELQUOR_WINE_PREPARE"), "wait", "300"},
        std::map<std::string, std::string>{
            {"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "+eventlog"}, {"PATH", "/usr/bin:/bin"}},
        "", home);
    // The first process of the session starts its services, which keep its
    // standard error: nothing else of Wine's may start before it is up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (keeper_->err().find("starting Event Log Service") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(keeper_->err().find("starting Event Log Service"), std::string::npos) << keeper_->err();
  }
  void TearDown() override {
    if (keeper_) {
      sc({"stop", "velquor-signer"});
      sc({"delete", "velquor-signer"});
      keeper_->signal(SIGKILL);
      keeper_->wait(10s);
    }
    WineEndToEnd::TearDown();
  }
  // What sc printed.
  std::string sc(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/wine", "sc"});
    Process p(args, {{"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "-all"}, {"PATH", "/usr/bin:/bin"}}, "", home);
    p.wait(60s);
    return p.out();
  }
  // The workspace on 127.0.0.1 over plain http, as a service reaches it.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(ws->port()); }
  std::string binPath(const std::string& key) const {
    return windowsPath(program) + " -server " + address() + " -token " + key + " -cert-file " +
           windowsPath(home + "/seal.pem") + " -key-file " + windowsPath(home + "/seal.key") + " -every 100ms";
  }
  // Waits until sc query shows the state, and gives what it showed.
  std::string waitForState(const std::string& state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string shown;
    do {
      shown = sc({"query", "velquor-signer"});
      if (shown.find(state) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return shown;
  }
  std::unique_ptr<Process> keeper_;
};

TEST_F(WineService, SignsStopsAtOnceKeepsARefusedKeyAndStopsWithItsStatusWhenItCannotStart) {
  startWorkspace(3, false);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  sc({"create", "velquor-signer", "binPath=", binPath(token)});
  sc({"start", "velquor-signer"});
  EXPECT_TRUE(ws->waitAllSigned(60s)) << ws->summary() << keeper_->err();
  EXPECT_NE(waitForState("RUNNING", 10s).find("RUNNING"), std::string::npos);

  // Renewed key files, taken up through a parameter change (what sc control
  // sends; Wine's sc lacks it): the new certificate is registered and signs.
  const std::string first = ws->record().registeredCertificate;
  makeSeal(KeyType::Rsa2048, KeyForm::Pkcs1);
  EXPECT_EQ(prepare({"control", "velquor-signer", std::to_string(kParamChange)}), 0);
  EXPECT_TRUE(ws->waitFor(30s, [](const workspace::Record& r) { return r.registers == 2; })) << keeper_->err();
  ws->addPending({"renewed", workspace::randomDigest()});
  EXPECT_TRUE(ws->waitAllSigned(30s)) << ws->summary();
  EXPECT_NE(ws->record().registeredCertificate, first);

  // A console run beside the running service starts at once, as before.
  ws->addPending({"from the console", workspace::randomDigest()});
  // A name of its own, so its Ctrl+C reaches it alone.
  const std::string service = program;
  program = home + "/velquor-console.exe";
  fs::copy_file(service, program);
  const auto began = std::chrono::steady_clock::now();
  auto console = start(keyFiles(address()));
  EXPECT_TRUE(console->waitForOutput("msg=\"signing with\"", 5s)) << console->out();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(console->out().starts_with("time=")) << console->out();
  EXPECT_EQ(interrupt(*console, 20s), 0);
  program = service;

  const auto stopAsked = std::chrono::steady_clock::now();
  sc({"stop", "velquor-signer"});
  const auto stopped = waitForState("STOPPED", 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 3s + 500ms);
  EXPECT_NE(stopped.find("STOPPED"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("WIN32_EXIT_CODE    : 0"), std::string::npos) << stopped;

  // A refused key: the service keeps it and runs on, looking again now and
  // then, and says why in an error event.
  sc({"delete", "velquor-signer"});  // Wine's sc has no config
  sc({"create", "velquor-signer", "binPath=", binPath("a-wrong-key")});
  sc({"start", "velquor-signer"});
  const auto said = [&](const std::string& part) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (keeper_->err().find(part) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    return keeper_->err().find(part) != std::string::npos;
  };
  EXPECT_TRUE(said("level=ERROR msg=\\\"Velquor refused the key")) << keeper_->err();
  EXPECT_NE(waitForState("RUNNING", 5s).find("RUNNING"), std::string::npos);
  sc({"stop", "velquor-signer"});
  EXPECT_NE(waitForState("STOPPED", 3s).find("WIN32_EXIT_CODE    : 0"), std::string::npos);

  // A run that cannot start stops by itself, with status 1 as its
  // service-specific exit code, and says why in an error event.
  sc({"delete", "velquor-signer"});
  sc({"create", "velquor-signer", "binPath=",
      windowsPath(program) + " -server " + address() + " -token " + token + " -cert-file " +
          windowsPath(home + "/missing.pem") + " -key-file " + windowsPath(home + "/seal.key")});
  sc({"start", "velquor-signer"});
  const auto ended = waitForState("STOPPED", 30s);
  EXPECT_NE(ended.find("WIN32_EXIT_CODE    : 1066"), std::string::npos) << ended;
  EXPECT_NE(ended.find("SERVICE_EXIT_CODE  : 1 "), std::string::npos) << ended;
  EXPECT_TRUE(said("missing.pem")) << keeper_->err();
  const auto events = keeper_->err();
  EXPECT_NE(events.find("err:eventlog:ReportEventW L\"time="), std::string::npos) << events;
  EXPECT_NE(events.find("level=ERROR msg=\\\"Velquor refused the key"), std::string::npos) << events;
  EXPECT_NE(events.find("level=INFO msg=signed documents=3"), std::string::npos) << events;
  EXPECT_EQ(events.find(token), std::string::npos);
  EXPECT_EQ(events.find("a-wrong-key"), std::string::npos);

  // The message table: Event Viewer shows an event's line as it is.
  const std::string shown = home + "/message.txt";
  EXPECT_EQ(prepare({"message", windowsPath(program), windowsPath(shown)}), 0);
  EXPECT_EQ(slurp(shown), "a line\r\n");
}

}  // namespace
}  // namespace velquor::e2e
