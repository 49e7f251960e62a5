/*
 * Each test gets a home folder of its own under one temporary root, and shares the root's demo
 * certificates with the rest of the suite. A test starts a workspace and writes a seal, then
 * starts the program with arguments that point at both, so the workspace has to exist before its
 * address is asked for. On the way, tokens and private key parts are gathered as secrets and the
 * started processes are kept. After the test, the output of those processes and the files left in
 * the home folder are searched for these secrets.
 */
#include "harness.hpp"

#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;

// The fallback is made absolute from the test's own current folder, so it does not depend on the
// folder the program is started in.
std::string binary() {
  const char* b = std::getenv("VELQUOR_SIGNER_BINARY");
  return b ? b : fs::absolute("velquor-signer").string();
}

}  // namespace

void EndToEnd::SetUpTestSuite() {
  // A program, by its path, to run the program under, with its options.
  if (const char* w = std::getenv("VELQUOR_SIGNER_WRAPPER")) {
    // Words are split at white space with no quoting, so neither the path nor an option can
    // contain a space.
    std::istringstream words(w);
    for (std::string word; words >> word;) wrapper_.push_back(word);
  }
  // mkdtemp writes the final name over the X's in place, so it needs a writable string and not a
  // literal.
  std::string t = (fs::temp_directory_path() / "velquor-e2e-XXXXXX").string();
  root_ = ::mkdtemp(t.data());
  pki_ = testpki::writeDemoPki(root_);
}

void EndToEnd::TearDownTestSuite() { fs::remove_all(root_); }

void EndToEnd::SetUp() {
  home = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(home);
}

// Too short a text would be found by chance (the key "t" in "time=").
void EndToEnd::addSecret(const std::string& s) {
  if (s.size() >= 8) secrets_.push_back(s);
}

void EndToEnd::expectNoSecretIn(const std::string& text, const std::string& where) const {
  // The message gives the secret's index, not its text, so a failing test does not itself print
  // the secret into the log.
  for (std::size_t i = 0; i < secrets_.size(); ++i)
    EXPECT_EQ(text.find(secrets_[i]), std::string::npos) << "secret " << i << " found in " << where;
}

// Whatever each test did, nothing the program wrote or left holds a secret,
// and what it keeps is private to the user.
void EndToEnd::TearDown() {
  for (const auto& p : started_) {
    // The wait comes before any search, so that the output is complete and the files are no longer
    // changing.
    p->wait(10s);
    expectNoSecretIn(p->out(), "standard output");
    expectNoSecretIn(p->err(), "standard error");
  }
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const auto name = entry.path().filename();
    // The seal is the test's own and its key file holds the secrets by design. Leaving out
    // whatever is not a regular file also keeps the scan from blocking on a FIFO.
    if (!entry.is_regular_file() || name == "seal.key" || name == "seal.pem") continue;
    expectNoSecretIn(slurp(entry.path()), entry.path().string());
  }
  for (const auto* dir : {"/.config/Velquor", "/.local/share/Velquor"}) {
    if (!fs::exists(home + dir)) continue;
    EXPECT_EQ(testing::fileMode(home + dir), 0700u) << dir;
    for (const auto& entry : fs::directory_iterator(home + dir))
      EXPECT_EQ(testing::fileMode(entry.path()), 0600u) << entry.path();
  }
}

workspace::Scenario EndToEnd::scenario(int pending, std::string key) {
  workspace::Scenario s;
  s.token = std::move(key);
  // For example, 2 pending gives "doc 1/x" and "doc 2/x", names with a space and a slash in them;
  // 0 gives none.
  for (int i = 1; i <= pending; ++i)
    s.pending.push_back({"doc " + std::to_string(i) + "/x", workspace::randomDigest()});
  return s;
}

void EndToEnd::startWorkspace(int pending, bool https, std::string key) {
  startWorkspace(scenario(pending, std::move(key)), https);
}

void EndToEnd::startWorkspace(const workspace::Scenario& s, bool https, int port) {
  token = s.token;
  addSecret(token);
  // The assignment destroys an earlier workspace before the new one is started, so a test may call
  // this again, even with the same port.
  ws = std::make_unique<workspace::Workspace>(s);
  if (https)
    ws->start(workspace::Tls{pki_.serverCert, pki_.serverKey}, port);
  else
    ws->start(std::nullopt, port);
}

void EndToEnd::makeSeal(testpki::KeyType type, testpki::KeyForm form) {
  const auto key = testpki::makeKey(type);
  testpki::CertProfile profile;
  profile.subject = "CN=E2E Seal,O=Kestrel Ltd";
  profile.keyUsage = KU_NON_REPUDIATION;
  const auto cert = testpki::makeCert(key, profile);
  testpki::writeFile(home + "/seal.pem", testpki::certPem(cert));
  const auto pem = testpki::keyPem(key, form);
  testpki::writeKeyFile(home + "/seal.key", pem);
  rememberKey(key);
  // Each line of the PEM text is a secret of its own, so a leak of one line is enough to be found.
  // The BEGIN and END lines are no secret and are passed over.
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("-----")) addSecret(line);
}

void EndToEnd::rememberKey(const testpki::Key& key) {
  // Each part is looked for as lower-case hex, upper-case hex and raw bytes. The length limit
  // applies to each form: a part of 4 bytes is kept as 8 hex digits but dropped as raw bytes.
  for (auto& part : testpki::privateParts(key)) {
    std::string hex = text::hexLower({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
    addSecret(hex);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    addSecret(hex);
    addSecret(part);
  }
}

std::shared_ptr<Process> EndToEnd::start(std::vector<std::string> args, const std::string& input, bool trustCa,
                                         Input mode) {
  // Comparing i + 1 keeps an empty list from wrapping below zero, and a "-token" at the very end,
  // which has no value, from being read past.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-token") addSecret(args[i + 1]);
  // Each insert goes to the front, so the last one leads: runAs, then the wrapper, then the
  // program and its arguments.
  args.insert(args.begin(), program.empty() ? binary() : program);
  args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
  args.insert(args.begin(), runAs.begin(), runAs.end());
  // The map starts from these values and not from the test's own environment. Later assignments
  // win: extraEnv can replace HOME or PATH, and the sanitizer options replace both.
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  if (trustCa) env["SSL_CERT_FILE"] = pki_.caCert;
  for (const auto& [name, value] : extraEnv) env[name] = value;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  auto p = std::make_shared<Process>(args, env, input, home, mode);
  started_.push_back(p);
  return p;
}

std::shared_ptr<Process> EndToEnd::runUntil(std::vector<std::string> args, const std::string& line,
                                            std::chrono::milliseconds patience, int sig,
                                            std::chrono::milliseconds endWithin, const std::string& input) {
  auto p = start(std::move(args), input);
  // An expectation and not an assertion, so that the program is still ended when the line never
  // shows. An empty status is not equal to 0, so a run that gives none fails too.
  EXPECT_TRUE(p->waitForOutput(line, patience)) << "no line with: " << line << "\n" << p->out();
  EXPECT_EQ(sig == SIGINT ? interrupt(*p, endWithin) : p->stop(sig, endWithin), 0) << p->out();
  return p;
}

// Under Wine, Ctrl+C as Windows delivers it: a thread started in the
// program at kernelbase's CtrlRoutine (wine_prepare ctrl). Wine makes a
// SIGINT into that thread from inside its signal handler, which deadlocks
// the process when the signal lands in a thread that holds malloc's lock.
std::optional<int> EndToEnd::interrupt(Process& p, std::chrono::milliseconds within) {
  const char* prepare = std::getenv("VELQUOR_WINE_PREPARE");
  if (runAs.empty() || !prepare) return p.stop(SIGINT, within);
  std::map<std::string, std::string> env = extraEnv;
  env["PATH"] = "/usr/bin:/bin";
  // This helper is not among the started processes, so its output is not scanned for secrets.
  Process ctrl({"/usr/bin/wine", prepare, "ctrl", fs::path(program).filename().string(), "0"}, env, "", home);
  EXPECT_EQ(ctrl.wait(60s), 0) << "no Ctrl+C could be delivered to " << program;
  return p.wait(within);
}

std::vector<EndToEnd::PinSource> EndToEnd::pinSources(const std::string& pin, const std::string& wrongPin) {
  // The PIN is given once with a line end and once without, so both forms of the file are tried.
  return {{"the named file", false, pin + "\n", true},
          {"the credential", true, pin, true},
          {"a wrong PIN", false, wrongPin + "\n", false}};
}

std::shared_ptr<Process> EndToEnd::runWithPinFrom(const PinSource& source, const std::vector<std::string>& args,
                                                  std::chrono::seconds patience) {
  const std::string credentials = home + "/credentials";
  const std::string file = source.credential ? credentials + "/velquor-signer.pin" : home + "/pin";
  fs::create_directories(credentials);
  testpki::writeFile(file, source.content);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // Both are cleared first, or the source of an earlier call in the same test would still be set
  // beside the new one.
  extraEnv.erase("VELQUOR_SIGNER_PIN_FILE");
  extraEnv.erase("CREDENTIALS_DIRECTORY");
  if (source.credential)
    extraEnv["CREDENTIALS_DIRECTORY"] = credentials;
  else
    extraEnv["VELQUOR_SIGNER_PIN_FILE"] = file;
  auto p = start(args, "");
  if (source.right) {
    EXPECT_TRUE(ws->waitAllSigned(patience)) << ws->summary() << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
  } else {
    EXPECT_EQ(p->wait(patience), 1) << p->out();
    EXPECT_NE(p->out().find("it is not tried again; mend the file and start velquor-signer again"), std::string::npos)
        << p->out();
    EXPECT_EQ(ws->record().posts, 0);
  }
  fs::remove(file);
  return p;
}

std::vector<std::string> EndToEnd::fileArgs() const {
  return {"-cert-file", "seal.pem", "-key-file", "seal.key", "-every", "100ms"};
}

std::vector<std::string> EndToEnd::allArgs() const {
  // Needs a started workspace: ws is null before that.
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", token});
  return args;
}

void EndToEnd::expectPlainHttpReachesEitherLoopbackByName() {
  makeSeal(testpki::KeyType::P256, testpki::KeyForm::Pkcs8);
  for (const char* address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    auto s = scenario(2);
    s.listenOn = address;
    startWorkspace(s, false);
    const std::string name = "acme.localhost:" + std::to_string(ws->port());
    auto p = start({"-server", "http://" + name, "-token", token, "-cert-file", "seal.pem", "-key-file", "seal.key",
                    "-every", "100ms"});
    EXPECT_TRUE(p->waitForOutput("msg=signed documents=2", 60s)) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(20s), 0) << p->out();
    const auto hosts = ws->record().hosts;
    // With no requests the count below would compare 0 with 0 and pass, and front() would have
    // nothing to return.
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), name), static_cast<long>(hosts.size())) << hosts.front();
  }
}

}  // namespace velquor::e2e
