// Signals: while the loop runs, an interrupt or terminate signal cancels it
// (the handler writes a byte; a watcher thread does the cancelling) and wakes
// a read of standard input. A hang-up asks for a reload, as daemons take it,
// unless a terminal went away with it (then it ends the run) or it was
// ignored when the program started (nohup: it stays ignored).
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/posix/posix_util.hpp"
#include "platform/posix/signal_wake.hpp"
#include "platform/posix/system_posix.hpp"

namespace velquor::posix {
namespace signal_wake {
namespace {

std::atomic<int> gWatcher{-1};
std::atomic<int> gConsoleWrite{-1};
int gConsoleRead = -1;
std::once_flag gConsoleOnce;

void makeConsolePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gConsoleRead = fds[0];
  gConsoleWrite.store(fds[1]);
}

}  // namespace

int consoleFd() {
  std::call_once(gConsoleOnce, makeConsolePipe);
  return gConsoleRead;
}

void attach(int watcherFd) { gWatcher.store(watcherFd); }
void detach() { gWatcher.store(-1); }
bool attached() { return gWatcher.load() >= 0; }

void notify() {
  const char c = 's';
  if (const int w = gWatcher.load(); w >= 0) {
    [[maybe_unused]] const auto n = ::write(w, &c, 1);
  }
  if (const int wake = gConsoleWrite.load(); wake >= 0) {
    [[maybe_unused]] const auto n = ::write(wake, &c, 1);
  }
}

void notifyReload() {
  const char c = 'r';
  if (const int w = gWatcher.load(); w >= 0) {
    [[maybe_unused]] const auto n = ::write(w, &c, 1);
  }
}

}  // namespace signal_wake

namespace {

extern "C" void onSignal(int) {
  const int saved = errno;
  signal_wake::notify();
  errno = saved;
}

extern "C" void onReloadSignal(int) {
  const int saved = errno;
  signal_wake::notifyReload();
  errno = saved;
}

class Arrangement {
 public:
  Arrangement(Context& ctx, bool hangUpEnds) {
    // Before any signal can come: a read of standard input later in the
    // loop (a PIN prompt) must see one that came first.
    (void)signal_wake::consoleFd();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    signal_wake::attach(write_.get());
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGHUP, nullptr, &oldHup_);
    if (oldHup_.sa_handler != SIG_IGN) {
      struct sigaction hup = sa;
      if (!hangUpEnds) hup.sa_handler = onReloadSignal;
      ::sigaction(SIGHUP, &hup, nullptr);
    }
    watcher_ = std::thread([this, &ctx] {
      char c;
      for (;;) {
        const ssize_t n = ::read(read_.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        if (c == 'r')
          ctx.requestReload();
        else
          ctx.cancel();
      }
    });
  }
  ~Arrangement() {
    if (!watcher_.joinable()) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    const char q = 'q';
    [[maybe_unused]] const auto n = ::write(write_.get(), &q, 1);
    watcher_.join();
    signal_wake::detach();
  }

 private:
  Fd read_, write_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread watcher_;
};

}  // namespace

std::shared_ptr<void> PosixSignals::cancelOnSignal(Context& ctx) {
  return std::make_shared<Arrangement>(ctx, hangUpEnds_);
}

}  // namespace velquor::posix
