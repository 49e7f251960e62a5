#pragma once
// The service manager's end of the notify protocol, for tests: a datagram
// socket bound at a path, every message kept with the time it came.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquor::e2e {

class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        messages_.push_back({std::chrono::steady_clock::now(), std::string(buf, static_cast<std::size_t>(n))});
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  struct Message {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // How many messages held this line (e.g. "READY=1"), or began with it.
  int count(const std::string& line, bool prefix = false) const {
    int n = 0;
    for (const auto& m : messages())
      if (prefix ? m.text.starts_with(line) : m.text == line) ++n;
    return n;
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout, bool prefix = false) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(line, prefix) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count(line, prefix) > 0;
  }
  // The time since the last message that was this line.
  std::chrono::milliseconds since(const std::string& line) const {
    const auto all = messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->text == line)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->at);
    return std::chrono::milliseconds::max();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::thread reader_;
};

}  // namespace velquor::e2e
