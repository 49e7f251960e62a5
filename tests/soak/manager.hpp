#pragma once
// The service manager of the soaks: starts the program with a notify
// socket, ends it when its watchdog runs out, and starts it again as the
// user unit's Restart= rules say.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/notify_socket.hpp"
#include "e2e/process.hpp"

namespace velquor::soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velquor::e2e::NotifySocket;
using velquor::e2e::Process;

inline constexpr auto kWatchdog = 20s;  // the unit's is longer; a soak has no time to spare

struct Usage {
  long rssKb = 0;
  int fds = 0;
};

inline Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) u.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    ++u.fds;
  return u;
}

inline bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z';
}

// What a soak reads of whatever runs the program.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // The status it ended with by itself, which nothing starts again.
  virtual std::optional<int> gaveUp() const = 0;
  virtual Usage first() const = 0;
  virtual Usage now() const = 0;
  virtual void stop() = 0;
  virtual int restarts() const = 0;
  virtual int watchdogKills() const = 0;
  virtual std::string output() const = 0;
};

// The service manager: starts the program, ends it when its watchdog runs
// out, and starts it again unless it exited with a status that needs the
// user (1, 2) or cleanly (0).
class Manager final : public Supervisor {
 public:
  // watchdog: the program speaks the notify protocol (not on Windows).
  Manager(std::vector<std::string> args, std::map<std::string, std::string> env, std::string home, bool watchdog = true)
      : args_(std::move(args)), env_(std::move(env)), home_(std::move(home)), watchdog_(watchdog) {
    if (watchdog_) env_["NOTIFY_SOCKET"] = home_ + "/notify";
    startLocked();
    thread_ = std::thread([this] { watch(); });
  }
  ~Manager() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (process_) {
      // Wine turns an interrupt into a console Ctrl+C; the first may be lost.
      process_->signal(watchdog_ ? SIGTERM : SIGINT);
      if (!process_->wait(15s) && !watchdog_) {
        process_->signal(SIGINT);
        (void)process_->wait(15s);
      }
    }
  }
  // To the program as it runs now (a reload).
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (process_) process_->signal(sig);
  }
  int restarts() const override { return restarts_; }
  int watchdogKills() const override { return watchdogKills_; }
  std::optional<int> gaveUp() const override {
    std::lock_guard lock(mu_);
    return gaveUp_;
  }
  Usage first() const override { return first_; }
  Usage now() const override {
    std::lock_guard lock(mu_);
    return process_ ? usageOf(process_->pid()) : Usage{};
  }
  std::string output() const override {
    std::lock_guard lock(mu_);
    return log_ + (process_ ? process_->out() : "");
  }

 private:
  void startLocked() {
    // The old socket goes first: it unlinks its path as it goes, which
    // would take the new one's name with it.
    socket_.reset();
    if (watchdog_) socket_ = std::make_unique<NotifySocket>(env_["NOTIFY_SOCKET"]);
    process_ = std::make_unique<Process>(args_, env_, "", home_);
    started_ = Clock::now();
  }
  void watch() {
    bool measured = false;
    while (true) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Ready: said so, or (on Windows) running for 5 s.
      if (!measured && (watchdog_ ? socket_->count("READY=1") > 0 : Clock::now() - started_ > 5s)) {
        first_ = usageOf(process_->pid());
        measured = true;
      }
      const auto running = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
      const auto quiet = watchdog_ ? std::min(socket_->since("WATCHDOG=1"), running) : running;
      std::optional<int> status;
      if (ended(process_->pid())) {
        status = process_->wait(5s);
      } else if (watchdog_ && quiet > kWatchdog) {
        ++watchdogKills_;
        process_->signal(SIGABRT);  // as systemd's WatchdogSignal=
        status = process_->wait(10s);
      }
      if (!status) continue;
      log_ += process_->out() + "[soak: the program ended with " + std::to_string(*status) + "]\n";
      if (*status == 0 || *status == 1 || *status == 2) {  // Restart=on-failure, RestartPreventExitStatus=1 2
        gaveUp_ = *status;
        return;
      }
      std::this_thread::sleep_for(1s);  // RestartSec=, shortened
      ++restarts_;
      startLocked();
    }
  }

  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string home_;
  bool watchdog_;
  mutable std::mutex mu_;
  std::unique_ptr<NotifySocket> socket_;
  std::unique_ptr<Process> process_;
  Clock::time_point started_;
  bool stopping_ = false;
  std::atomic<int> restarts_{0}, watchdogKills_{0};
  std::optional<int> gaveUp_;
  Usage first_;
  std::string log_;
  std::thread thread_;
};

}  // namespace velquor::soak
