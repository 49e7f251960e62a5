#include "support/smart_card.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velquor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a command, its output into log and its input empty.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a command to its end; throws when it fails.
void run(const std::vector<std::string>& args, const std::string& log) {
  int status = 0;
  ::waitpid(spawn(args, log), &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("smart card: " + args[0] + " failed: " + slurp(log));
}

// The port vpcd is to listen on: one no one holds now, below the range of
// ephemeral ports, so that no outgoing connection takes it meanwhile.
int readerPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int span = std::max(low - 10000, 1000);
  std::random_device rd;
  for (;;) {
    const int port = 10000 + static_cast<int>(rd() % static_cast<unsigned>(span));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

}  // namespace

SmartCard::SmartCard(const std::string& dir, const std::string& pin, const std::string& subject, int tries)
    : dir_(dir), control_(dir + "/control") {
  for (const char* sub : {"/db", "/run", "/conf", "/control"}) fs::create_directories(dir + sub);
  const std::string log = dir + "/setup.log";
  {
    std::ofstream(dir + "/db-pin") << pin << "\n";
    std::random_device rd;
    std::ofstream noise(dir + "/noise");
    for (int i = 0; i < 64; ++i) noise << static_cast<char>(rd());
  }
  // The card: an NSS database whose password is the card's PIN, holding a
  // key made inside it and its self-signed certificate.
  run({"certutil", "-N", "-d", "sql:" + dir + "/db", "-f", dir + "/db-pin"}, log);
  run({"certutil", "-S", "-d", "sql:" + dir + "/db", "-f", dir + "/db-pin", "-z", dir + "/noise", "-n", "seal", "-s",
       subject, "-x", "-t", "u,u,u", "-k", "rsa", "-g", "2048", "-Z", "SHA256", "-v", "24", "--keyUsage",
       "critical,digitalSignature,nonRepudiation"},
      log);
  fs::remove(dir + "/db-pin");

  // Should the port be taken after all, the reader does not start: the
  // stack is started again on another.
  for (int attempt = 1;; ++attempt) {
    const int port = readerPort();
    char entry[512];
    std::snprintf(entry, sizeof entry,
                  "FRIENDLYNAME \"Velquor Test Reader\"\nDEVICENAME /dev/null:0x%X\n"
                  "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID 0x%X\n",
                  port, port);
    std::ofstream(dir + "/conf/vpcd") << entry;

    if (!startPcscd()) {
      stop();
      throw std::runtime_error("smart card: pcscd did not start: " + slurp(dir + "/pcscd.log"));
    }
    bridge_ = spawn({VELQUOR_TEST_CARD_BRIDGE, dir + "/db", std::to_string(port), control_, std::to_string(tries)},
                    dir + "/bridge.log");
    if (waitFor([&] { return fs::exists(control_ + "/in"); }, 10s)) break;
    stop();
    if (attempt == 3)
      throw std::runtime_error("smart card: the card did not reach the reader: " + slurp(dir + "/bridge.log") +
                               slurp(dir + "/pcscd.log"));
    fs::remove(dir + "/run/pcscd.comm");  // so the next pcscd is waited for
  }
  std::this_thread::sleep_for(1s);  // pcscd's poll sees the card
}

SmartCard::~SmartCard() { stop(); }

// pcscd's socket is at a fixed place: a namespace of its own puts the test's
// folder there, and the clients are told where it is.
bool SmartCard::startPcscd() {
  fs::remove(dir_ + "/run/pcscd.comm");
  const std::string script = "mkdir -p /run/pcscd && mount --bind \"$0\" /run/pcscd && exec pcscd -f -c \"$1\"";
  pcscd_ = spawn({"unshare", "-m", "--propagation", "private", "sh", "-c", script, dir_ + "/run", dir_ + "/conf"},
                 dir_ + "/pcscd.log");
  return waitFor([&] { return fs::exists(dir_ + "/run/pcscd.comm"); }, 10s);
}

void SmartCard::stopPcscd() {
  if (pcscd_ <= 0) return;
  ::kill(pcscd_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250 && ::waitpid(pcscd_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::waitpid(pcscd_, &status, WNOHANG) == 0) {
    ::kill(pcscd_, SIGKILL);
    ::waitpid(pcscd_, &status, 0);
  }
  pcscd_ = -1;
  waitFor([&] { return !fs::exists(control_ + "/in"); }, 5s);  // the bridge saw the reader go
}

void SmartCard::restartPcscd(std::chrono::milliseconds gone) {
  stopPcscd();
  std::this_thread::sleep_for(gone);
  if (!startPcscd()) throw std::runtime_error("smart card: pcscd did not start again: " + slurp(dir_ + "/pcscd.log"));
  waitFor([&] { return fs::exists(control_ + "/in"); }, 10s);
  std::this_thread::sleep_for(1s);  // pcscd's poll sees the card
}

void SmartCard::freeze() { ::kill(bridge_, SIGSTOP); }
void SmartCard::thaw() { ::kill(bridge_, SIGCONT); }

// As another program would: opensc-tool resets the card through pcscd.
void SmartCard::reset() {
  const std::string log = dir_ + "/reset.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PCSCLITE_CSOCK_NAME", (dir_ + "/run/pcscd.comm").c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("opensc-tool", "opensc-tool", "-r", "0", "--reset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("smart card: the reset failed: " + slurp(log));
}

void SmartCard::stop() {
  for (pid_t* pid : {&bridge_, &pcscd_}) {
    if (*pid <= 0) continue;
    ::kill(*pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(*pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(*pid, &status, WNOHANG) == 0) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
    }
    *pid = -1;
  }
}

std::map<std::string, std::string> SmartCard::env() const {
  return {{"PCSCLITE_CSOCK_NAME", dir_ + "/run/pcscd.comm"}};
}

void SmartCard::pullOut() {
  std::ofstream(control_ + "/out") << "out\n";
  waitFor([&] { return !fs::exists(control_ + "/in"); }, 5s);
  std::this_thread::sleep_for(800ms);  // pcscd's poll sees it gone
}

void SmartCard::putBack() {
  fs::remove(control_ + "/out");
  waitFor([&] { return fs::exists(control_ + "/in"); }, 5s);
  std::this_thread::sleep_for(800ms);
}

int SmartCard::triesSpent() const {
  std::ifstream f(control_ + "/tries");
  int n = 0;
  for (std::string l; std::getline(f, l);) ++n;
  return n;
}

int SmartCard::triesLeft() const {
  std::ifstream f(control_ + "/left");
  int n = -1;
  f >> n;
  return n;
}

void SmartCard::setTriesLeft(int n) { std::ofstream(control_ + "/left") << n << "\n"; }

}  // namespace velquor::testing
