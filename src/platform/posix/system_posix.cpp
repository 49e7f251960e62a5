#include "platform/posix/system_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/wipe.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

namespace {

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

unexpected<Error> untrusted(std::string message) { return fail(Error(kUntrusted, std::move(message))); }

}  // namespace

std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

Status checkOwnFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected<Error>(sysError("stat", dir));
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return unexpected<Error>(sysError("stat", dir));
  if (!S_ISDIR(st.st_mode)) return unexpected<Error>(sysError("stat", dir, ENOTDIR));
  if (st.st_uid != ::geteuid())
    return untrusted("the folder " + dir + " belongs to another user: it must be this user's own (move it away)");
  if ((st.st_mode & 022) != 0)
    return untrusted("the folder " + dir + " can be changed by other users (mode " + octal(st.st_mode) +
                     "): chmod go-w " + dir);
  return {};
}

// The buffer is sized from the file's length and, should it grow anyway, the
// old one is cleared: a key file's text leaves no copy behind.
Result<std::string> readWholeFile(const std::string& path) { return readFileAs(path, FileTrust::Given); }

Result<std::string> readFileAs(const std::string& path, FileTrust trust, FileId* id) {
  // Not blocking: opening a FIFO for reading would wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (trust != FileTrust::Given) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP && trust != FileTrust::Given)
      return untrusted(path + " is a symbolic link: it must be the file itself");
    return unexpected<Error>(sysError("open", path));
  }
  // Checked on the open file, so the file read is the file checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected<Error>(sysError("stat", path));
  if (id)
    *id = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
               static_cast<unsigned long long>(st.st_mtim.tv_nsec)};
  if (trust == FileTrust::Given) {
    if (S_ISDIR(st.st_mode)) return unexpected<Error>(sysError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a plain file");
    return readWholeFd(fd, path);
  }
  if (!S_ISREG(st.st_mode)) return untrusted(path + " is not a plain file");
  if (st.st_uid != ::geteuid()) return untrusted(path + " belongs to another user: it must be this user's own");
  if (trust == FileTrust::Private && (st.st_mode & 077) != 0)
    return untrusted(path + " is open to other users (mode " + octal(st.st_mode) +
                     "): make it the owner's alone, chmod 600");
  if ((st.st_mode & 022) != 0)
    return untrusted(path + " can be changed by other users (mode " + octal(st.st_mode) + "): chmod go-w " + path);
  return readWholeFd(fd, path);
}

Result<std::string> readWholeFd(const Fd& fd, const std::string& path) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxFileBytes)
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[8192];
  struct Clear {
    char* p;
    std::size_t n;
    ~Clear() { wipe(p, n); }
  } clear{buf, sizeof buf};
  for (;;) {
    if (out.size() > kMaxFileBytes) {
      wipe(out);
      return unexpected<Error>(sysError("read", path, EFBIG));
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe(out);
      return unexpected<Error>(sysError("read", path, err));
    }
    if (n == 0) return out;
    const auto got = static_cast<std::size_t>(n);
    appendWiping(out, std::string_view(buf, got));
  }
}

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected<Error>(sysError("mkdir", path, ENOTDIR));
  }
  if (const auto cut = path.find_last_of('/'); cut != std::string::npos && cut > 0)
    if (auto parent = makeDirs(path.substr(0, cut), mode); !parent) return parent;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return unexpected<Error>(sysError("mkdir", path));
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected<Error>(sysError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<TempFile> TempFile::write(const std::string& path, std::string_view data, unsigned mode) {
  std::string name = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return unexpected<Error>(sysError("open", path));
  TempFile file(path, std::move(name));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return unexpected<Error>(sysError("chmod", path));
  if (auto w = writeAll(fd.get(), data, path); !w) return unexpected<Error>(w.error());
  if (::fsync(fd.get()) != 0) return unexpected<Error>(sysError("sync", path));
  if (::close(fd.release()) != 0) return unexpected<Error>(sysError("close", path));
  return file;
}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

Status TempFile::renameOver() {
  if (::rename(name_.c_str(), path_.c_str()) != 0) return unexpected<Error>(sysError("rename", path_));
  name_.clear();
  return syncFolderOf(path_);
}

Status TempFile::linkNew() {
  if (::link(name_.c_str(), path_.c_str()) != 0) return unexpected<Error>(sysError("link", path_));
  return syncFolderOf(path_);
}

Status syncFolderOf(const std::string& path) {
  const std::string dir = folderOf(path);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected<Error>(sysError("open", dir));
  if (::fsync(fd.get()) != 0) return unexpected<Error>(sysError("sync", dir));
  return {};
}

Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  auto file = TempFile::write(path, data, mode);
  if (!file) return unexpected<Error>(file.error());
  return file->renameOver();
}

std::optional<std::string> xdgDir(const char* variable, const char* homeFallback) {
  if (const char* v = std::getenv(variable); v && *v) {
    if (v[0] != '/') return std::nullopt;  // a relative base is not trusted
    return std::string(v);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/" + homeFallback;
}

std::optional<std::string> PosixEnvironment::get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void PosixEnvironment::forget(const char* name) {
  // The strings of the first environment stay in the process's memory (and
  // in /proc/PID/environ) after unsetenv: they are cleared first.
  const std::size_t len = std::strlen(name);
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') wipe(*e + len + 1, std::strlen(*e + len + 1));
  ::unsetenv(name);
}

Result<std::string> PosixFileSystem::readFile(const std::string& path) { return readWholeFile(path); }
Result<std::string> readOwnFile(const std::string& path) {
  if (auto own = checkOwnFolder(folderOf(path)); !own) return unexpected<Error>(own.error());
  return readFileAs(path, FileTrust::Own);
}

Result<std::string> PosixFileSystem::readOwnFile(const std::string& path) { return posix::readOwnFile(path); }
Status PosixFileSystem::createDirs(const std::string& path, unsigned mode) {
  if (auto made = makeDirs(path, mode); !made) return made;
  return checkOwnFolder(path);
}
Status PosixFileSystem::replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return replaceFileAtomically(path, data, mode);
}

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

namespace {

// While the loop runs, an interrupt or terminate signal also wakes a read of
// standard input (a PIN prompt inside the loop), through this pipe. The byte
// stays in it, so that every later read returns at once too.
int gSignalPipe = -1;
std::atomic<int> gConsoleWake{-1};
int gConsoleWakeRead = -1;
std::once_flag gConsoleWakeOnce;

void makeConsoleWake() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gConsoleWakeRead = fds[0];
  gConsoleWake.store(fds[1]);
}

}  // namespace

std::size_t PosixConsole::read(char* buf, std::size_t n) {
  std::call_once(gConsoleWakeOnce, makeConsoleWake);
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gConsoleWakeRead, POLLIN, 0}};
    if (::poll(fds, gConsoleWakeRead >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (gConsoleWakeRead >= 0 && (fds[1].revents & POLLIN)) {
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
  const bool dies = gSignalPipe < 0;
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

namespace {

// The handler only writes a byte; a watcher thread does the cancelling.
extern "C" void onSignal(int) {
  const int saved = errno;
  const char c = 's';
  [[maybe_unused]] const auto n = ::write(gSignalPipe, &c, 1);
  if (const int wake = gConsoleWake.load(); wake >= 0) {
    [[maybe_unused]] const auto w = ::write(wake, &c, 1);
  }
  errno = saved;
}

class Arrangement {
 public:
  explicit Arrangement(Context& ctx) {
    // Before any signal can come: a read of standard input later in the
    // loop (a PIN prompt) must see one that came first.
    std::call_once(gConsoleWakeOnce, makeConsoleWake);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    gSignalPipe = write_.get();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([this, &ctx] {
      char c;
      for (;;) {
        const ssize_t n = ::read(read_.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        ctx.cancel();
      }
    });
  }
  ~Arrangement() {
    if (!watcher_.joinable()) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    const char q = 'q';
    [[maybe_unused]] const auto n = ::write(write_.get(), &q, 1);
    watcher_.join();
    gSignalPipe = -1;
  }

 private:
  Fd read_, write_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
};

}  // namespace

std::shared_ptr<void> PosixSignals::cancelOnSignal(Context& ctx) { return std::make_shared<Arrangement>(ctx); }

LocalTime PosixClock::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  ::localtime_r(&ts.tv_sec, &local);
  return {static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000,
          static_cast<std::int32_t>(local.tm_gmtoff)};
}

Status keepSecretsInProcess() {
  const struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return fail(Error::system("setrlimit(RLIMIT_CORE): " + errnoMessage(errno), errno));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(Error::system("prctl(PR_SET_DUMPABLE): " + errnoMessage(errno), errno));
  return {};
}

void hideArguments(char** argv, int argc, std::span<const std::pair<std::size_t, std::size_t>> spans) {
  for (const auto& [index, offset] : spans) {
    if (index >= static_cast<std::size_t>(argc)) continue;
    char* arg = argv[index];
    const std::size_t len = std::strlen(arg);
    if (offset < len) std::memset(arg + offset, 0, len - offset);
  }
}

Status PosixRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("getrandom: " + errnoMessage(errno), errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velquor::posix
