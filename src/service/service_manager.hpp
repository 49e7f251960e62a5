#pragma once
// The service manager that runs the program, when one does (systemd, through
// its notify protocol): told when the loop runs, what it is doing in words,
// that the signing flow itself is alive, and when it stops. Where no manager
// runs the program, nothing is told.
#include <chrono>
#include <string_view>

namespace velquor {

// How often the signing flow says it is alive when the manager sets no pace.
inline constexpr std::chrono::seconds kAliveEvery{10};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether a manager runs the program at all.
  virtual bool present() const { return false; }
  virtual void ready() {}
  // A reload begins; ready() says it is done.
  virtual void reloading() {}
  virtual void status(std::string_view) {}
  // From the signing flow only, never from a thread of its own: a flow that
  // hangs (a token that stopped answering) stops these, and the manager
  // ends and restarts the program.
  virtual void alive() {}
  // How often alive() must come at the least: half the manager's watchdog
  // where it sets one, so one late ping never ends a healthy program.
  virtual std::chrono::nanoseconds aliveEvery() const { return kAliveEvery; }
  virtual void stopping() {}
};

// No manager: every call does nothing.
class NoServiceManager final : public ServiceManager {};

}  // namespace velquor
