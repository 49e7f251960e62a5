#pragma once
// The service manager that runs the program, when one does (systemd, through
// its notify protocol): told when the loop runs, what it is doing in words,
// that the signing flow itself is alive, and when it stops. Where no manager
// runs the program, nothing is told.
#include <string_view>

namespace velquor {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether a manager runs the program at all.
  virtual bool present() const { return false; }
  virtual void ready() {}
  virtual void status(std::string_view) {}
  // From the signing flow only, never from a thread of its own: a flow that
  // hangs (a token that stopped answering) stops these, and the manager
  // ends and restarts the program.
  virtual void alive() {}
  virtual void stopping() {}
};

// No manager: every call does nothing.
class NoServiceManager final : public ServiceManager {};

}  // namespace velquor
