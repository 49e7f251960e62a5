#pragma once
// Cancellation, set from any thread (a signal watcher), seen by the loop's
// waits and by requests in flight through their callbacks; and requests to
// reload, which only end a wait: a request in flight goes on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velquor {

class Context {
 public:
  void cancel();
  bool cancelled() const;

  // Waits up to d, or until cancelled or a reload is asked for meanwhile;
  // true when cancelled (at once if already cancelled).
  bool waitFor(std::chrono::nanoseconds d) const;

  // A reload asked for (a hang-up signal, a service's parameter change):
  // counted, so a loop that remembers the count it handled sees each one.
  void requestReload();
  std::uint64_t reloads() const;

  // Calls fn on cancel (or at once if already cancelled) while the
  // registration lives. fn runs on the cancelling thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    ~Registration();

   private:
    friend class Context;
    Registration(const Context* c, std::uint64_t id) : ctx_(c), id_(id) {}
    const Context* ctx_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t reloads_ = 0;
  mutable std::uint64_t next_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace velquor
