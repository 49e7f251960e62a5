#include "core/context.hpp"

namespace velquor {

void Context::cancel() {
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Copied so that the callbacks run without mu_: one that calls cancelled() would otherwise
    // deadlock.
    fns = callbacks_;
  }
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::requestReload() {
  {
    std::lock_guard lock(mu_);
    ++reloads_;
  }
  cv_.notify_all();
}

std::uint64_t Context::reloads() const {
  std::lock_guard lock(mu_);
  return reloads_;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return cancelled_;
  const auto asked = reloads_;
  const auto done = [&] { return cancelled_ || reloads_ != asked; };
  // A deadline on the steady clock, so a wall-clock change neither stretches nor cuts the wait.
  const auto now = std::chrono::steady_clock::now();
  if (d >= std::chrono::steady_clock::time_point::max() - now)  // beyond any clock: until cancelled or a reload
    cv_.wait(lock, done);
  else
    cv_.wait_until(lock, now + d, done);
  return cancelled_;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      const auto id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(this, id);
    }
  }
  fn();
  // An empty registration, whose destructor has nothing to erase.
  return Registration();
}

Context::Registration::~Registration() {
  if (!ctx_) return;
  std::lock_guard lock(ctx_->mu_);
  ctx_->callbacks_.erase(id_);
}

}  // namespace velquor
