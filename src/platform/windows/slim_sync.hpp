#pragma once
// A lock and a condition of the system's own (a slim reader/writer lock and
// a condition variable), for the waits a request hands over between
// threads: they wait on the address itself, where the C++ library's (over
// winpthreads) wait on kernel objects; under Wine each of those is a round
// trip to its server, four times the cost of a hand-over.
#include <windows.h>

#include <chrono>
#include <mutex>

namespace velquor::windows {

class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
 public:
  SlimCondition() = default;
  SlimCondition(const SlimCondition&) = delete;
  SlimCondition& operator=(const SlimCondition&) = delete;
  void notify_one() { ::WakeConditionVariable(&cv_); }
  void notify_all() { ::WakeAllConditionVariable(&cv_); }
  void wait(std::unique_lock<SlimLock>& held) {
    ::SleepConditionVariableSRW(&cv_, held.mutex()->native(), INFINITE, 0);
  }
  // Until done() or the time is up; what done() says at the end.
  template <class Done>
  bool wait_for(std::unique_lock<SlimLock>& held, std::chrono::milliseconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return done();
      // Rounded up, so a wait never ends a moment before its time.
      ::SleepConditionVariableSRW(&cv_, held.mutex()->native(), static_cast<DWORD>(left) + 1, 0);
    }
    return true;
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace velquor::windows
