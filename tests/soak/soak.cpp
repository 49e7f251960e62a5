// velquor-soak MINUTES SIGNER: the real binary for that long against the
// emulated smart card and the test workspace, with this program as its
// service manager (NOTIFY_SOCKET, a watchdog that ends it, restarts as the
// user unit's Restart= rules say), while documents keep coming and, in turn
// at random moments, the card, its pcscd and the workspace go through what
// they go through over months. Prints figures by kind of event; fails only
// on a lost document, one posted twice, a PIN try spent with no wrong PIN
// given, or a recovery that never came.
//
// A SIGNER ending in .exe is the Windows program: it runs under Wine, in a
// prefix of its own that trusts the test CA (through VELQUOR_WINE_PREPARE),
// signing with key files over plain http to 127.0.0.1 through the
// workspace's events alone, restarted when it ends as a service's recovery
// would. With --service it
// is a service of Wine's service control manager instead, as the MSI
// installs it (sc create, sc start), and meets besides: renewed key files
// taken up through a parameter change (what sc control sends), the key
// refused and a parameter change, a backlog past the list's cap, sc stop
// and sc start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/notify_socket.hpp"
#include "e2e/process.hpp"
#include "pki.hpp"
#include "soak/manager.hpp"
#include "support/smart_card.hpp"
#include "workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velquor::e2e::NotifySocket;
using velquor::e2e::Process;

constexpr const char* kPin = "24681357";
constexpr auto kRecoveryLimit = 150s;
constexpr const char* kStoreSeal = "Soak-Store-Seal";  // the MY seal's name, one word for the service's command line
using velquor::soak::kWatchdog;
using velquor::soak::Manager;
using velquor::soak::Usage;

// Wine's server and the services wineboot starts live on in the background,
// holding the output of the processes that started them open: those are
// kept until the server is stopped, when the soak ends.
struct WineSession {
  std::map<std::string, std::string> env;
  std::string home;
  std::vector<std::unique_ptr<Process>> started;

  int run(const std::vector<std::string>& args, std::chrono::seconds within) {
    started.push_back(std::make_unique<Process>(args, env, "", home));
    return started.back()->wait(within).value_or(-1);
  }
  // Whatever started the server: the service's session starts its own.
  void stop() {
    if (env.contains("WINEPREFIX")) Process({"/usr/bin/wineserver", "-k"}, env, "", home).wait(30s);
    started.clear();
  }
  ~WineSession() { stop(); }
};

// The Windows program as a service of Wine's: created and started with sc,
// stopped with sc, told of a parameter change through ControlService. Its
// events come from WINEDEBUG=+eventlog on the standard error of the
// session's first process (Wine keeps no Event Log), so the session is made
// afresh and held by a process that only waits.
class WineService final : public velquor::soak::Supervisor {
 public:
  WineService(WineSession& wine, std::string prepare, const std::string& binPath)
      : wine_(wine), prepare_(std::move(prepare)) {
    wine_.stop();
    auto env = wine_.env;
    env["WINEDEBUG"] = "+eventlog";
    keeper_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/wine", prepare_, "wait", "1000000"}, env, "",
                                        wine_.home);
    const auto deadline = Clock::now() + 60s;
    while (keeper_->err().find("starting Event Log Service") == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    sc({"create", "velquor-signer", "binPath=", binPath});
    start();
  }
  ~WineService() override { stop(); }
  void start() {
    sc({"start", "velquor-signer"});
    ++starts_;
    stoppedByUs_ = false;
  }
  // sc stop, and whether it stopped within 15 s.
  bool stopService() {
    stoppedByUs_ = true;
    sc({"stop", "velquor-signer"});
    for (int i = 0; i < 150; ++i) {
      if (state().find("STOPPED") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void paramChange() { wine_.run({"/usr/bin/wine", prepare_, "control", "velquor-signer", "6"}, 60s); }
  // Installed again with another command line, as a change of seal is made.
  void reinstall(const std::string& binPath) {
    stopService();
    sc({"delete", "velquor-signer"});
    sc({"create", "velquor-signer", "binPath=", binPath});
    start();
  }
  void markFirst() { first_ = now(); }

  std::optional<int> gaveUp() const override {
    if (stoppedByUs_ || !keeper_) return std::nullopt;
    const auto shown = state();
    if (shown.find("STOPPED") == std::string::npos) return std::nullopt;
    const auto at = shown.find("SERVICE_EXIT_CODE");
    return at == std::string::npos ? -1 : std::atoi(shown.c_str() + shown.find(':', at) + 1);
  }
  Usage first() const override { return first_; }
  Usage now() const override {
    const auto pid = processId();
    return pid ? velquor::soak::usageOf(*pid) : Usage{};
  }
  void stop() override {
    if (!keeper_) return;
    stopService();
    sc({"delete", "velquor-signer"});
    keeper_->signal(SIGKILL);
    keeper_->wait(10s);
    output_ = keeper_->err();
    keeper_.reset();
  }
  int restarts() const override { return starts_ - 1; }
  int watchdogKills() const override { return 0; }
  std::string output() const override { return keeper_ ? keeper_->err() : output_; }

 private:
  std::string sc(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/wine", "sc"});
    Process p(args, wine_.env, "", wine_.home);
    p.wait(60s);
    return p.out();
  }
  std::string state() const { return sc({"query", "velquor-signer"}); }
  // The service's process: the one whose program, among its first words,
  // is the .exe (sc's own words name it later, after binPath=).
  static std::optional<pid_t> processId() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream f(entry.path() / "cmdline");
      std::string word;
      for (int i = 0; i < 2 && std::getline(f, word, '\0'); ++i)
        if (word.ends_with("velquor-signer.exe")) return static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    }
    return std::nullopt;
  }

  WineSession& wine_;
  std::string prepare_;
  std::unique_ptr<Process> keeper_;
  int starts_ = 0;
  bool stoppedByUs_ = false;
  Usage first_;
  std::string output_;
};

struct Kind {
  const char* name;
  int injected = 0, recovered = 0;
  double totalSeconds = 0, maxSeconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool asService = argc == 4 && std::string(argv[3]) == "--service";
  if (argc != 3 && !asService) {
    std::fprintf(stderr, "usage: velquor-soak MINUTES SIGNER [--service]\n");
    return 2;
  }
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[1]) * 60));
  const std::string signer = fs::absolute(argv[2]).string();
  std::string t = (fs::temp_directory_path() / "velquor-soak-XXXXXX").string();
  const std::string root = ::mkdtemp(t.data());
  const std::string home = root + "/home";
  fs::create_directories(home);
  const auto pki = velquor::testpki::writeDemoPki(root);
  const bool windows = signer.ends_with(".exe");
  if (asService && !windows) {
    std::fprintf(stderr, "soak: --service is for the Windows program\n");
    return 2;
  }
  const char* prepare = std::getenv("VELQUOR_WINE_PREPARE");

  WineSession wine;
  std::unique_ptr<velquor::testing::SmartCard> card;
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  if (windows) {
    if (!prepare) {
      std::fprintf(stderr, "soak: the Windows program needs VELQUOR_WINE_PREPARE (build-mingw/wine_prepare.exe)\n");
      return 2;
    }
    env = {{"WINEPREFIX", root + "/wine"}, {"WINEDEBUG", "-all"}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    wine.env = env;
    wine.home = home;
    // One wineserver for the whole soak.
    wine.run({"/usr/bin/wineserver", "-p"}, 30s);
    if (wine.run({"/usr/bin/wineboot", "-i"}, 180s) != 0 ||
        wine.run({"/usr/bin/wine", prepare, "root", "Z:" + pki.caCert}, 60s) != 0) {
      std::fprintf(stderr, "soak: the Wine prefix could not be readied\n");
      return 1;
    }
  } else {
    try {
      card = std::make_unique<velquor::testing::SmartCard>(root + "/card", kPin, "CN=Soak Seal,O=Kestrel Ltd");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "soak: %s\n", e.what());
      return 1;
    }
    card->setTriesLeft(3);
  }
  const int triesBefore = card ? card->triesSpent() : 0;

  velquor::workspace::Scenario scenario;
  scenario.token = "soak-access-key-0123456789";
  velquor::workspace::Workspace ws(scenario);
  const velquor::workspace::Tls tls{pki.serverCert, pki.serverKey};
  // The Windows program reaches it over plain http on 127.0.0.1, as the
  // service test does: in one CI run of many, Wine's secure channel to the
  // test workspace failed for a whole prefix's life (WinHTTP error 12157 at
  // every request), which is Wine's and would fail the soak for nothing
  // the program does. Its https is proven by the Wine end-to-end tests.
  const std::optional<velquor::workspace::Tls> served =
      windows ? std::nullopt : std::optional<velquor::workspace::Tls>(tls);
  ws.start(served);
  const int port = ws.port();

  std::vector<std::string> args;
  if (windows) {
    args = {"/usr/bin/wine", signer,
            "-server",       "http://127.0.0.1:" + std::to_string(port),
            "-token",        scenario.token,
            "-cert-file",    "Z:" + pki.signerCert,
            "-key-file",     "Z:" + pki.signerKey,
            "-every",        "500ms"};
  } else {
    const std::string pinFile = home + "/pin";
    std::ofstream(pinFile) << kPin << "\n";
    fs::permissions(pinFile, fs::perms::owner_read | fs::perms::owner_write);
    env["SSL_CERT_FILE"] = pki.caCert;
    env["VELQUOR_SIGNER_PIN_FILE"] = pinFile;
    for (const auto& [k, v] : card->env()) env[k] = v;
    args = {signer, "-server", ws.address(), "-token", scenario.token, "-every", "500ms"};
  }
  // The service's key files are its own, so that a renewal can replace them.
  const std::string sealCert = home + "/seal.pem", sealKey = home + "/seal.key";
  std::unique_ptr<velquor::soak::Supervisor> manager;
  WineService* service = nullptr;
  std::string filesBinPath, storeBinPath;
  bool onStore = false;
  int storeGeneration = 0;
  const auto storeContainer = [](int generation) { return "velquor-soak-" + std::to_string(generation); };
  // Every generation the same subject and issuer, each with a later end: the same seal renewed.
  const auto addStoreSeal = [&](int generation) {
    return wine.run({"/usr/bin/wine", prepare, "seal", storeContainer(generation),
                     std::string("CN=") + kStoreSeal + ", O=Kestrel Ltd"},
                    60s) == 0;
  };
  // A renewal that was never registered is an event never met, whatever signs after it.
  std::vector<std::string> unmet;
  if (asService) {
    fs::copy_file(pki.signerCert, sealCert);
    fs::copy_file(pki.signerKey, sealKey);
    std::string binPath = "Z:" + signer;
    for (std::size_t i = 2; i < args.size(); ++i)
      binPath += " " + (args[i] == "Z:" + pki.signerCert  ? "Z:" + sealCert
                        : args[i] == "Z:" + pki.signerKey ? "Z:" + sealKey
                                                          : args[i]);
    filesBinPath = binPath;
    // The same service signing from a seal in MY instead, its key in a
    // legacy container (the one kind Wine backs); each renewal gets a
    // container of its own.
    storeBinPath = "Z:" + signer + " -server http://127.0.0.1:" + std::to_string(port) + " -token " + scenario.token +
                   " -cert " + kStoreSeal + " -every 500ms";
    if (!addStoreSeal(0)) {
      std::fprintf(stderr, "soak: the seal could not be put in MY\n");
      return 1;
    }
    auto run = std::make_unique<WineService>(wine, prepare, binPath);
    service = run.get();
    manager = std::move(run);
  } else {
    manager = std::make_unique<Manager>(args, env, home, !windows);
  }

  // Documents all along.
  std::atomic<bool> feeding{true};
  std::atomic<int> listed{0};
  std::thread feeder([&] {
    while (feeding) {
      ws.addPending({"soak " + std::to_string(++listed), velquor::workspace::randomDigest()});
      std::this_thread::sleep_for(700ms);
    }
  });
  const auto signedCount = [&] { return ws.record().accepted.size(); };

  std::vector<Kind> kinds = {{"card out and in, idle"},
                             {"card out and in, signing"},
                             {"pcscd restarted"},
                             {"pcscd gone for 10 s"},
                             {"the card reset by another program"},
                             {"the card silent past the watchdog"},
                             {"the workspace restarted"},
                             {"connections dropped"},
                             {"5xx answers"},
                             {"slow answers"}};
  constexpr std::size_t kCardKinds = 6;  // the first ones
  using Step = std::function<void()>;
  std::vector<Step> inject = {
      [&] {
        card->pullOut();
        std::this_thread::sleep_for(1s);
        card->putBack();
      },
      [&] {
        for (int i = 0; i < 15; ++i)
          ws.addPending({"burst " + std::to_string(++listed), velquor::workspace::randomDigest()});
        const auto before = ws.record().posts;
        ws.waitFor(20s, [&](const velquor::workspace::Record& r) { return r.posts > before; });
        card->pullOut();
        card->putBack();
      },
      [&] { card->restartPcscd(2700ms); },
      [&] { card->restartPcscd(10s); },
      [&] { card->reset(); },
      [&] {
        card->freeze();
        std::this_thread::sleep_for(kWatchdog + 5s);
        card->thaw();
      },
      [&] {
        ws.stop();
        std::this_thread::sleep_for(2s);
        ws.start(served, port);
      },
      [&] {
        velquor::workspace::Fault drop(200);
        drop.breakOff = true;
        drop.padTo = 4096;
        for (auto e : {velquor::workspace::Endpoint::List, velquor::workspace::Endpoint::Post}) ws.addFault(e, drop);
      },
      [&] {
        for (auto e : {velquor::workspace::Endpoint::List, velquor::workspace::Endpoint::Post})
          for (int i = 0; i < 3; ++i) ws.addFault(e, velquor::workspace::Fault(503, "busy"));
      },
      [&] {
        velquor::workspace::Fault slow(200, "[]");
        slow.delay = 5s;
        ws.addFault(velquor::workspace::Endpoint::List, slow);
      },
  };

  if (windows) {
    kinds.erase(kinds.begin(), kinds.begin() + kCardKinds);
    inject.erase(inject.begin(), inject.begin() + kCardKinds);
  }
  if (service) {
    const auto signsFrom = [&](bool store) {
      if (onStore == store) return;
      const auto before = signedCount();
      service->reinstall(store ? storeBinPath : filesBinPath);
      onStore = store;
      ws.waitFor(60s, [&](const velquor::workspace::Record& r) { return r.accepted.size() > before; });
    };
    kinds.push_back({"key files and the MY seal swapped"});
    // Each step keeps its own copy: this block's names end with it.
    inject.push_back([&, signsFrom] { signsFrom(!onStore); });
    kinds.push_back({"a renewal in MY, the old one removed"});
    inject.push_back([&, signsFrom] {
      signsFrom(true);
      if (!addStoreSeal(storeGeneration + 1)) unmet.push_back("the renewal could not be put in MY");
      const auto registered = ws.record().registers;
      service->paramChange();
      if (!ws.waitFor(kRecoveryLimit, [&](const velquor::workspace::Record& r) { return r.registers > registered; }))
        unmet.push_back("the renewal in MY was never registered after the parameter change");
      if (wine.run({"/usr/bin/wine", prepare, "unseal", storeContainer(storeGeneration)}, 60s) != 0)
        unmet.push_back("the old seal could not be taken from MY");
      ++storeGeneration;
    });
    kinds.push_back({"renewed key files, a parameter change"});
    inject.push_back([&, signsFrom] {
      signsFrom(false);
      const auto key = velquor::testpki::makeKey(velquor::testpki::KeyType::P256);
      velquor::testpki::CertProfile profile;
      profile.subject = "CN=Soak Seal,O=Kestrel Ltd";
      velquor::testpki::writeFile(sealCert, velquor::testpki::certPem(velquor::testpki::makeCert(key, profile)));
      velquor::testpki::writeKeyFile(sealKey, velquor::testpki::keyPem(key, velquor::testpki::KeyForm::Pkcs8));
      const auto registered = ws.record().registers;
      service->paramChange();
      if (!ws.waitFor(kRecoveryLimit, [&](const velquor::workspace::Record& r) { return r.registers > registered; }))
        unmet.push_back("the renewed key files were never registered after the parameter change");
    });
    kinds.push_back({"the key refused, a parameter change"});
    inject.push_back([&] {
      const auto lists = ws.record().lists;
      ws.addFault(velquor::workspace::Endpoint::List, velquor::workspace::Fault(401, "refused"));
      ws.waitFor(30s, [&](const velquor::workspace::Record& r) { return r.lists > lists; });
      std::this_thread::sleep_for(3s);  // the key kept; the next look is 10 minutes on
      service->paramChange();
    });
    kinds.push_back({"a backlog past the list's cap"});
    inject.push_back([&] {
      static int backlogs = 0;
      for (const auto& id : velquor::workspace::uuidIds(12000))
        ws.addPending({std::to_string(backlogs) + id.substr(1), velquor::workspace::randomDigest()});
      ++backlogs;
      listed += 12000;
    });
    kinds.push_back({"sc stop and sc start"});
    inject.push_back([&] {
      service->stopService();
      service->start();
    });
  }

  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  const auto start = Clock::now();
  bool neverRecovered = false;
  // Signing first, then one event after another, each waited out.
  ws.waitFor(60s, [](const velquor::workspace::Record& r) { return !r.accepted.empty(); });
  if (service) service->markFirst();
  // Each kind in turn from a random one, at a random moment: a 2-minute
  // round meets every kind once.
  const std::size_t offset = rng() % kinds.size();
  for (std::size_t turn = 0; Clock::now() - start < length && !manager->gaveUp(); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 3000));
    const std::size_t k = (offset + turn) % kinds.size();
    Kind& kind = kinds[k];
    ++kind.injected;
    const auto began = Clock::now();
    inject[k]();
    // Recovered: a signature made after the event is over. The time is
    // counted from the event's start, its outage included.
    const auto before = signedCount();
    if (ws.waitFor(kRecoveryLimit, [&](const velquor::workspace::Record& r) { return r.accepted.size() > before; })) {
      const double s = std::chrono::duration<double>(Clock::now() - began).count();
      ++kind.recovered;
      kind.totalSeconds += s;
      kind.maxSeconds = std::max(kind.maxSeconds, s);
    } else {
      neverRecovered = true;
      std::fprintf(stderr, "soak: no signature came within %llds after: %s\n",
                   static_cast<long long>(kRecoveryLimit.count()), kind.name);
      break;
    }
  }
  feeding = false;
  feeder.join();
  const bool drained = ws.waitAllSigned(service ? 300s : 120s);
  const Usage last = manager->now();
  const Usage first = manager->first();
  const auto gaveUp = manager->gaveUp();
  manager->stop();

  const auto rec = ws.record();
  std::set<std::string> signedIds;
  for (const auto& p : rec.accepted) signedIds.insert(p.id);
  const int total = listed;
  const int lost = drained ? 0 : std::max(0, total - static_cast<int>(signedIds.size()));
  const int logins = card ? card->triesSpent() - triesBefore : 0;
  const int wrongTries = card ? 3 - card->triesLeft() : 0;

  std::printf("soak: %.1f minutes\n", std::chrono::duration<double>(Clock::now() - start).count() / 60);
  std::printf("%-36s %8s %9s %10s %10s\n", "event", "injected", "recovered", "mean s", "max s");
  std::printf("%-36s %8s %9s %21s\n", "", "", "", "(from the event's start)");
  for (const auto& k : kinds)
    std::printf("%-36s %8d %9d %10.2f %10.2f\n", k.name, k.injected, k.recovered,
                k.recovered ? k.totalSeconds / k.recovered : 0.0, k.maxSeconds);
  // The workspace takes a signature twice, as a careless one would: one
  // posted again by the HTTP layer shows as a second acceptance.
  const int twice = static_cast<int>(rec.accepted.size() - signedIds.size());
  std::printf("documents: listed %d, signed %zu, verified %zu, rejected %d, lost %d, posted twice %d\n", total,
              signedIds.size(), rec.accepted.size(), rec.rejected, lost, twice);
  if (card) std::printf("PIN: logins %d, tries lost to a wrong PIN %d\n", logins, wrongTries);
  if (service)
    std::printf("service: started again by sc start %d times; ended by itself: %s\n", manager->restarts(),
                gaveUp ? "yes" : "never");
  else
    std::printf("program: restarts %d (watchdog %d)\n", manager->restarts(), manager->watchdogKills());
  std::printf("memory: %ld KiB first, %ld KiB last; descriptors: %d first, %d last\n", first.rssKb, last.rssKb,
              first.fds, last.fds);

  int status = 0;
  if (lost > 0 || rec.rejected > 0) {
    std::fprintf(stderr, "soak: %d documents were never signed\n", lost);
    status = 1;
  }
  if (twice != 0) {
    std::fprintf(stderr, "soak: %d signatures were posted twice\n", twice);
    status = 1;
  }
  if (wrongTries != 0) {
    std::fprintf(stderr, "soak: the card lost %d tries, and no wrong PIN was given\n", wrongTries);
    status = 1;
  }
  for (const auto& why : unmet) std::fprintf(stderr, "soak: %s\n", why.c_str());
  if (neverRecovered || !unmet.empty()) status = 1;
  if (const auto gave = gaveUp) {
    std::fprintf(stderr, "soak: the program ended with status %d, which the unit does not restart\n", *gave);
    status = 1;
  }
  if (status != 0) std::fprintf(stderr, "soak: the program's output:\n%s\n", manager->output().c_str());
  // Kept to read through, whatever the outcome.
  if (const char* log = std::getenv("VELQUOR_SOAK_LOG")) std::ofstream(log) << manager->output();
  manager.reset();
  card.reset();
  ws.stop();
  wine.stop();
  fs::remove_all(root);
  return status;
}
