#include "platform/posix/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/text.hpp"

namespace velquor::posix {

namespace {

// A decimal count of microseconds, or of a process id; nothing when it is
// not one.
std::optional<unsigned long long> number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  unsigned long long n = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

SystemdNotify::SystemdNotify(std::optional<std::string> notifySocket, std::optional<std::string> watchdogUsec,
                             std::optional<std::string> watchdogPid) {
  // The watchdog is this process's when WATCHDOG_PID is unset or names it
  // (sd_watchdog_enabled(3)); WATCHDOG=1 then comes at half its period.
  const auto usec = number(watchdogUsec);
  const auto pid = number(watchdogPid);
  const auto longestUsec = std::chrono::duration_cast<std::chrono::microseconds>(kAliveEvery).count() * 2;
  if (usec && *usec > 0 && *usec < static_cast<unsigned long long>(longestUsec) &&
      (!watchdogPid || (pid && *pid == static_cast<unsigned long long>(::getpid()))))
    aliveEvery_ = std::chrono::microseconds(static_cast<std::int64_t>(*usec / 2));
  if (!notifySocket || notifySocket->empty()) return;
  std::string path = *notifySocket;
  if (path[0] == '@')
    path[0] = '\0';
  else if (path[0] != '/')
    return;  // neither a path nor abstract: not a socket of systemd's
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return;
  address_ = std::move(path);
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

void SystemdNotify::reloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000u));
}

void SystemdNotify::status(std::string_view text) {
  if (text == lastStatus_) return;  // told once per change
  lastStatus_ = text;
  // systemctl status prints this line to an administrator's terminal: what
  // the workspace or a token said is escaped as in the log (no escape
  // sequence, bell, carriage return or bidirectional control gets through),
  // and the line stays one short line.
  std::string shown = text::printable(text);
  if (shown.size() > kMaxStatusBytes) {
    std::size_t cut = kMaxStatusBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    shown.resize(cut);
    shown += "\xE2\x80\xA6";  // …
  }
  send("STATUS=" + shown);
}

void SystemdNotify::send(std::string_view message) {
  if (!present()) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // MSG_DONTWAIT: a full or gone socket drops the message, never the run.
  (void)::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace velquor::posix
