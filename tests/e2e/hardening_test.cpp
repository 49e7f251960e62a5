// The real binary against what an attacker or a careless machine leaves in
// its way: another user's settings or protection key, a FIFO where a file
// should be, a signal while "Press Enter to close." waits, and a core of the
// running program searched for the access key.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace velquor::e2e {
namespace {

namespace fs = std::filesystem;
using testpki::KeyForm;
using testpki::KeyType;

constexpr uid_t kOtherUser = 65534;  // nobody

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// The state letter of /proc/PID/stat: 'Z' once the process has ended.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 'Z' : all[close + 2];
}

TEST_F(EndToEnd, AfterARefusedKeyASignalWhileEnterIsAwaitedDoesNotEndTheWait) {
  startWorkspace(1, true, "the-right-key");
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address(), "-token", "a-wrong-key"});
  auto p = start(args, "", true, Input::OpenPipe);
  ASSERT_TRUE(p->waitForOutput("Press Enter to close.", 30s)) << p->out();
  p->signal(SIGTERM);
  p->signal(SIGINT);
  std::this_thread::sleep_for(1s);
  EXPECT_NE(processState(p->pid()), 'Z') << "a signal ended the wait for Enter";
  p->type("\n");
  EXPECT_EQ(p->wait(10s), 1);
}

// The harness checks the user's folders after each test: those planted here
// are taken away again first.
void removePlanted(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST_F(EndToEnd, AnotherUsersSettingsOrProtectionKeyAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  startWorkspace(1);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);

  // (b) Settings planted in a folder of another user's: another server, a key
  // in plain text. Nothing of them is used or written there: the run says
  // why and asks, as with no settings (and ends, nobody answering).
  workspace::Scenario theirs;
  theirs.token = "planted-key-123";
  workspace::Workspace planted(theirs);
  planted.start(workspace::Tls{pki_.serverCert, pki_.serverKey});
  const std::string config = home + "/.config/Velquor";
  fs::create_directories(config);
  testpki::writeFile(config + "/signer.json",
                     "{\"server\": \"" + planted.address() + "\", \"token\": \"planted-key-123\"}");
  ASSERT_EQ(::chown((config + "/signer.json").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0777), 0);
  ASSERT_EQ(::chown(config.c_str(), kOtherUser, kOtherUser), 0);
  auto p = start(fileArgs(), "\n");
  EXPECT_EQ(p->wait(20s), 1);
  const std::string why =
      "err=\"the folder " + config + " belongs to another user: it must be this user's own (move it away)\"";
  EXPECT_NE(p->out().find("level=WARN msg=\"ignored the settings\" " + why), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("Velquor address"), std::string::npos) << p->out();
  EXPECT_EQ(planted.record().registers + planted.record().unauthorised + planted.record().lists, 0);
  removePlanted(config);

  // (a) A protection key of another user's, in a folder anyone may change:
  // not used, so signer.json never holds a key that user could open.
  const std::string data = home + "/.local/share/Velquor";
  fs::create_directories(data);
  testpki::writeFile(data + "/signer.key", std::string(32, 'x'));
  ASSERT_EQ(::chmod((data + "/signer.key").c_str(), 0666), 0);
  ASSERT_EQ(::chown((data + "/signer.key").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(::chown(data.c_str(), kOtherUser, kOtherUser), 0);
  auto q = runUntil(allArgs(), "msg=signed documents=1", 30s);
  EXPECT_NE(q->out().find("level=WARN msg=\"couldn't save the settings for next time\" err=\"protecting the key: "
                          "the folder " +
                          data + " belongs to another user"),
            std::string::npos)
      << q->out();
  EXPECT_EQ(slurp(settingsFile()).find("protected:"), std::string::npos) << slurp(settingsFile());
  removePlanted(data);
}

TEST_F(EndToEnd, AFifoWhereAFileIsReadIsRefusedAtOnce) {
  startWorkspace(0);
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  struct Case {
    const char* name;
    std::string fifo;  // made where the file would be
    std::vector<std::string> args;
    std::string says;
  };
  const std::string settings = settingsFile();
  const Case cases[] = {
      {"certificate",
       home + "/fifo.pem",
       {"-cert-file", "fifo.pem", "-key-file", "seal.key"},
       "read fifo.pem: not a plain file"},
      {"key",
       home + "/fifo.key",
       {"-cert-file", "seal.pem", "-key-file", "fifo.key"},
       "read fifo.key: not a plain file"},
      // Not the run's end: ignored, as settings another user could have made.
      {"settings", settings, {"-cert-file", "seal.pem", "-key-file", "seal.key"}, settings + " is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(c.fifo).parent_path());
    fs::remove(c.fifo);  // the settings written by the cases before
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    auto args = c.args;
    args.insert(args.end(), {"-server", ws->address(), "-token", token});
    auto p = start(args, "\n");
    if (c.fifo == settings) {
      EXPECT_TRUE(p->waitForOutput("level=WARN msg=\"ignored the settings\" err=\"" + c.says, 10s)) << p->out();
      EXPECT_TRUE(p->waitForOutput("msg=\"signing with\"", 10s)) << p->out();
      EXPECT_EQ(p->stop(SIGINT, 10s), 0) << p->out();
    } else {
      EXPECT_EQ(p->wait(10s), 1) << p->out();
      EXPECT_NE(p->out().find(c.says), std::string::npos) << p->out();
    }
    fs::remove(c.fifo);
  }
}

// How often the text stands in a core of the running process (made with
// gdb's gcore); nothing when no core can be had.
std::optional<int> copiesInCore(pid_t pid, const std::string& text) {
  if (::access("/usr/bin/gcore", X_OK) != 0) return std::nullopt;
  std::string dir = (fs::temp_directory_path() / "velquor-core-XXXXXX").string();
  dir = ::mkdtemp(dir.data());
  const std::string core = dir + "/core";
  const std::string cmd = "/usr/bin/gcore -o " + core + " " + std::to_string(pid) + " >/dev/null 2>&1";
  std::optional<int> n;
  if (std::system(cmd.c_str()) == 0) n = occurrences(slurp(core + "." + std::to_string(pid)), text);
  fs::remove_all(dir);
  return n;
}

TEST_F(EndToEnd, TheAccessKeyIsHeldOnceAndLeftInNeitherTheEnvironmentNorTheCommandLine) {
  startWorkspace(3, true, "an-access-key-0123456789");
  makeSeal(KeyType::Rsa2048, KeyForm::Pkcs8);
  // From the environment.
  extraEnv["VELQUOR_SIGNER_TOKEN"] = token;
  auto args = fileArgs();
  args.insert(args.end(), {"-server", ws->address()});
  auto p = start(args);
  ASSERT_TRUE(p->waitForOutput("msg=signed documents=3", 30s)) << p->out();
  EXPECT_TRUE(ws->waitFor(10s, [](const workspace::Record& r) { return r.lists >= 4; }));
  EXPECT_EQ(occurrences(slurp("/proc/" + std::to_string(p->pid()) + "/environ"), token), 0);
  if (::geteuid() != 0 || sanitized()) {
    std::cout << "the core is not searched: it needs root and a build without sanitizers\n";
  } else {
    // The key in its one buffer ("Bearer …"), and the header line made of it.
    // A request caught while it is written holds one copy more, for as long
    // as it is in flight: what stays is the fewest of up to three cores.
    std::optional<int> fewest;
    for (int i = 0; i < 3 && (!fewest || *fewest > 2); ++i)
      if (const auto n = copiesInCore(p->pid(), token)) fewest = fewest ? std::min(*fewest, *n) : *n;
    if (fewest) {
      EXPECT_LE(*fewest, 2) << "copies of the access key in a core of the running program";
    }
  }
  EXPECT_EQ(p->stop(SIGINT, 10s), 0);
  extraEnv.erase("VELQUOR_SIGNER_TOKEN");

  // A -token where the options have ended (after a stray argument): the
  // parser never reads it, but another user could.
  ws->addPending({"later", workspace::randomDigest()});
  args.insert(args.end(), {"stray", "-token", token, "--token=" + token});
  auto q = start(args);
  ASSERT_TRUE(q->waitForOutput("msg=signed documents=1", 30s)) << q->out();
  EXPECT_EQ(occurrences(slurp("/proc/" + std::to_string(q->pid()) + "/cmdline"), token), 0);
  EXPECT_EQ(q->stop(SIGINT, 10s), 0);
}

// After the new signer.json is renamed into place and the new signer.key
// linked, each folder is synced: a power loss cannot keep the one without
// the other. Seen in the system calls, through strace.
TEST_F(EndToEnd, TheFolderIsSyncedAfterEachFileIsPutInPlace) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  // LeakSanitizer ends a traced program: the sanitizers' build is not traced.
  if (sanitized()) GTEST_SKIP() << "a build with sanitizers does not run under ptrace";
  startWorkspace(0);
  const std::string trace = home + "/../" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".trace";
  // The folders are known by the descriptors their opening gave (strace's
  // own -y decoding is not used: it reads /proc as the program runs).
  runAs = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,fsync,rename,link", "-o", trace};
  auto p = start({"-server", ws->address(), "-token", token, "-cert-file", "missing.pem", "-key-file", "k"}, "\n");
  EXPECT_EQ(p->wait(30s), 1) << p->out() << p->err();
  runAs.clear();
  std::istringstream lines(slurp(trace));
  fs::remove(trace);
  // The calls in order, each as "call folder" for the two that matter.
  std::map<std::string, std::string> folderOfFd;
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // A descriptor given out again names whatever was opened last.
    if (const auto eq = line.rfind("= "); line.find("openat(") != std::string::npos && eq != std::string::npos)
      folderOfFd.erase(line.substr(eq + 2));
    for (const char* dir : {"/.local/share/Velquor", "/.config/Velquor"}) {
      const std::string folder = home + dir;
      if (line.find("link(") != std::string::npos && line.find(folder + "/signer.key\"") != std::string::npos)
        seen.push_back("link " + std::string(dir));
      if (line.find("rename(") != std::string::npos && line.find(folder + "/signer.json\"") != std::string::npos)
        seen.push_back("rename " + std::string(dir));
      if (line.find("openat(") != std::string::npos && line.find("\"" + folder + "\"") != std::string::npos &&
          line.find("O_DIRECTORY") != std::string::npos) {
        const auto eq = line.rfind("= ");
        if (eq != std::string::npos) folderOfFd[line.substr(eq + 2)] = dir;
      }
    }
    if (const auto at = line.find("fsync("); at != std::string::npos) {
      const auto close = line.find(')', at);
      const auto it = folderOfFd.find(line.substr(at + 6, close - at - 6));
      if (it != folderOfFd.end()) seen.push_back("fsync " + it->second);
    }
  }
  const std::vector<std::string> want{"link /.local/share/Velquor", "fsync /.local/share/Velquor",
                                      "rename /.config/Velquor", "fsync /.config/Velquor"};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace velquor::e2e
