// The process: its environment, the user's files as the seam sees them, the
// clock, randomness, and what keeps its secrets in it.
#include "platform/posix/system_posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/wipe.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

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
std::optional<std::string> PosixFileSystem::othersMayRead(const std::string& path) {
  return posix::othersMayRead(path);
}

namespace {

// A missing file, told apart as the seam does on every system.
Result<std::string> found(Result<std::string> r) {
  if (!r && r.error().code() == ENOENT && !r.error().is(kNotFound))
    return fail(Error::system(kNotFound, r.error().message(), ENOENT));
  return r;
}

}  // namespace

Result<std::string> PosixFileSystem::readOwnFile(const std::string& path) { return found(posix::readOwnFile(path)); }
Result<std::string> PosixFileSystem::readPrivateFile(const std::string& path) {
  return found(posix::readPrivateFile(path));
}

Result<std::shared_ptr<void>> PosixFileSystem::lockFile(const std::string& path) {
  auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!*fd) return fail(sysError("open", path));
  // flock: held by the open file, let go when it closes, also if the
  // process dies holding it.
  while (::flock(fd->get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(sysError("lock", path));
  return std::shared_ptr<void>(std::move(fd));
}
Status PosixFileSystem::createDirs(const std::string& path, unsigned mode) {
  if (auto made = makeDirs(path, mode); !made) return made;
  return checkOwnFolder(path);
}
Status PosixFileSystem::replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return replaceFileAtomically(path, data, mode);
}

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
