// The console: standard output and error, standard input (woken by a
// signal while the loop runs, or not), and the echo turned off for a secret.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/signal_wake.hpp"
#include "platform/posix/system_posix.hpp"

namespace velquor::posix {

namespace {
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void PosixConsole::writeOut(std::string_view s) { writeFd(STDOUT_FILENO, s); }
void PosixConsole::writeErr(std::string_view s) { writeFd(STDERR_FILENO, s); }

std::size_t PosixConsole::read(char* buf, std::size_t n) {
  const int wake = signal_wake::consoleFd();
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (wake >= 0 && (fds[1].revents & POLLIN)) {
      interrupted_ = true;
      return 0;
    }
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
}

std::size_t PosixConsole::readThroughSignals(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
      (void)::poll(&fd, 1, -1);
      continue;
    }
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
}

bool PosixConsole::inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool PosixConsole::outputIsJournal() { return streamIsJournal(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO); }

bool streamIsJournal(const char* journalStream, int fd) {
  if (!journalStream) return false;
  unsigned long long dev = 0, ino = 0;
  int end = 0;
  if (std::sscanf(journalStream, "%llu:%llu%n", &dev, &ino, &end) != 2 || journalStream[end] != '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// While echo is off, an interrupt still ends the program at once, as before
// the loop runs; it first gives the terminal its echo back.
struct termios gSavedTerminal {};
struct sigaction gOldInt {
}, gOldTerm{};

extern "C" void restoreTerminalAndDie(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::shared_ptr<void> PosixConsole::echoOff() {
  struct termios old {};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return nullptr;
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  gSavedTerminal = old;
  // Inside the loop a signal cancels it and wakes the read; the guard then
  // gives the echo back. Before the loop, it ends the program at once.
  const bool dies = !signal_wake::attached();
  if (dies) {
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &gOldInt);
    ::sigaction(SIGTERM, &sa, &gOldTerm);
  }
  const auto handlersBack = [dies] {
    if (!dies) return;
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
  };
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    handlersBack();
    return nullptr;
  }
  return std::shared_ptr<void>(nullptr, [old, handlersBack](void*) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    handlersBack();
  });
}

}  // namespace velquor::posix
