#pragma once
// systemd's notify protocol, as sd_notify(3) describes it: each message a
// datagram of "NAME=value" lines to the AF_UNIX socket that NOTIFY_SOCKET
// names (a path, or "@" for the abstract namespace). Written here rather
// than taken from libsystemd: it is a few lines, and the program then needs
// no library that the Windows build has no twin for. Sent without waiting,
// so a socket that has gone never stops or slows the run.
#include <optional>
#include <string>

#include "platform/posix/posix_util.hpp"
#include "service/service_manager.hpp"

namespace velquor::posix {

class SystemdNotify final : public ServiceManager {
 public:
  // notifySocket: $NOTIFY_SOCKET; nothing (or empty) when systemd did not
  // start the program. watchdogUsec and watchdogPid: $WATCHDOG_USEC and
  // $WATCHDOG_PID, the unit's WatchdogSec= as systemd passes it on.
  explicit SystemdNotify(std::optional<std::string> notifySocket, std::optional<std::string> watchdogUsec = {},
                         std::optional<std::string> watchdogPid = {});
  // The longest status line, in bytes, before "…".
  static constexpr std::size_t kMaxStatusBytes = 200;
  bool present() const override { return fd_.get() >= 0; }
  void ready() override { send("READY=1"); }
  // With the time on CLOCK_MONOTONIC, which systemd 253 on asks for.
  void reloading() override;
  void status(std::string_view text) override;
  void alive() override { send("WATCHDOG=1"); }
  void stopping() override { send("STOPPING=1"); }
  std::chrono::nanoseconds aliveEvery() const override { return aliveEvery_; }

 private:
  void send(std::string_view message);
  Fd fd_;
  std::string address_;  // the sockaddr_un path, a leading NUL for the abstract namespace
  std::string lastStatus_;
  std::chrono::nanoseconds aliveEvery_ = kAliveEvery;
};

}  // namespace velquor::posix
