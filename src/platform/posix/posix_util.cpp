// The file functions of posix_util.hpp: every file the program reads is
// opened without blocking and checked on the open descriptor; every file it
// writes is written whole beside its path and renamed into place.
#include "platform/posix/posix_util.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/wipe.hpp"
#include "keys/from_files.hpp"

namespace velquor::posix {

namespace {

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

unexpected<Error> untrusted(std::string message) { return fail(Error(kUntrusted, std::move(message))); }

// Whether this user is the group's one member, as the private group of
// Debian's umask 002 is (ssh takes such a group-writable folder too): no
// other account lists it, and no other account has it as its own.
bool onlyMemberIsMe(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> gbuf(1 << 16), pbuf(1 << 14);
  group gr{};
  group* g = nullptr;
  passwd pw{};
  passwd* mine = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) return false;
  if (::getpwuid_r(me, &pw, pbuf.data(), pbuf.size(), &mine) != 0 || !mine) return false;
  bool member = mine->pw_gid == gid;
  for (char** m = g->gr_mem; *m; ++m) {
    if (std::strcmp(*m, mine->pw_name) != 0) return false;
    member = true;
  }
  if (!member) return false;
  ::setpwent();
  passwd other{};
  passwd* o = nullptr;
  std::vector<char> obuf(1 << 14);
  bool alone = true;
  while (alone && ::getpwent_r(&other, obuf.data(), obuf.size(), &o) == 0 && o)
    alone = !(o->pw_gid == gid && o->pw_uid != me);
  ::endpwent();
  return alone;
}

// Whether uid is how root shows here: in a user namespace that maps no root
// (a user service's PrivateUsers=yes), root's files show as the overflow
// user, and nothing inside can tell them from others'.
bool rootAsShownHere(uid_t uid) {
  if (uid == 0) return true;
  static const std::optional<uid_t> overflow = []() -> std::optional<uid_t> {
    std::FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (!map) return std::nullopt;
    unsigned long inside = 0, outside = 0, count = 0;
    bool rootMapped = false;
    while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
      rootMapped = rootMapped || (outside == 0 && count > 0);  // the system's own root seen here
    std::fclose(map);
    if (rootMapped) return std::nullopt;
    unsigned long id = 65534;
    if (std::FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
      if (std::fscanf(f, "%lu", &id) != 1) id = 65534;
      std::fclose(f);
    }
    return static_cast<uid_t>(id);
  }();
  return overflow && uid == *overflow;
}

// Whether a user other than this one (root aside) may change what st is.
bool othersMayChange(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && !onlyMemberIsMe(st.st_gid);
}

// The folders above a program's folder, up to the root: each this user's or
// root's, and none that another user may change, but for a sticky one (as
// /tmp), where no one removes or renames what is not theirs. So a folder
// linked or moved under another user's control is refused.
Status checkAbove(const std::string& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) return fail(sysError("realpath", dir));
  const std::string real = resolved;
  std::free(resolved);
  for (std::string up = folderOf(real); real != "/"; up = folderOf(up)) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0) return fail(sysError("stat", up));
    if (st.st_uid != ::geteuid() && !rootAsShownHere(st.st_uid))
      return untrusted("the folder " + up + ", above " + dir +
                       ", belongs to another user: it must be this user's own or root's");
    if (othersMayChange(st) && !(st.st_mode & S_ISVTX))
      return untrusted("the folder " + up + ", above " + dir + ", can be changed by other users (mode " +
                       octal(st.st_mode) + "): chmod go-w " + up);
    if (up == "/") break;
  }
  return {};
}

}  // namespace

std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

Status checkOwnFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir));
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("stat", dir, ENOTDIR));
  if (st.st_uid != ::geteuid())
    return untrusted("the folder " + dir + " belongs to another user: it must be this user's own (move it away)");
  if (othersMayChange(st))
    return untrusted("the folder " + dir + " can be changed by other users (mode " + octal(st.st_mode) +
                     "): chmod go-w " + dir);
  return checkAbove(dir);
}

// The buffer is sized from the file's length and, should it grow anyway, the
// old one is cleared: a key file's text leaves no copy behind.
Result<std::string> readWholeFile(const std::string& path) { return readFileAs(path, FileTrust::Given); }

Result<std::string> readFileAs(const std::string& path, FileTrust trust) {
  // Not blocking: opening a FIFO for reading would wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (trust != FileTrust::Given) flags |= O_NOFOLLOW;
  // The settings may be a link (dotfile managers make them): what it leads
  // to is read, once its real folder passes as the link's own did.
  std::string target = path;
  if (struct stat link {}; trust == FileTrust::Own && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(sysError("realpath", path));
    target = resolved;
    std::free(resolved);
    if (auto own = checkOwnFolder(folderOf(target)); !own) return fail(own.error());
  }
  Fd fd(::open(target.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP && trust != FileTrust::Given)
      return untrusted(path + " is a symbolic link: it must be the file itself");
    return fail(sysError("open", path));
  }
  // Checked on the open file, so the file read is the file checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path));
  if (trust == FileTrust::Given) {
    if (S_ISDIR(st.st_mode)) return fail(sysError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a plain file");
    return readWholeFd(fd, path);
  }
  if (!S_ISREG(st.st_mode)) return untrusted(path + " is not a plain file");
  if (st.st_uid != ::geteuid()) return untrusted(path + " belongs to another user: it must be this user's own");
  if (trust == FileTrust::Private && (st.st_mode & 077) != 0)
    return untrusted(path + " is open to other users (mode " + octal(st.st_mode) +
                     "): make it the owner's alone, chmod 600");
  if (othersMayChange(st))
    return untrusted(path + " can be changed by other users (mode " + octal(st.st_mode) + "): chmod go-w " + target);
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
      return fail(sysError("read", path, EFBIG));
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe(out);
      return fail(sysError("read", path, err));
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
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  if (const auto cut = path.find_last_of('/'); cut != std::string::npos && cut > 0)
    if (auto parent = makeDirs(path.substr(0, cut), mode); !parent) return parent;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", path));
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<TempFile> TempFile::write(const std::string& path, std::string_view data, unsigned mode) {
  std::string name = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(sysError("open", path));
  TempFile file(path, std::move(name));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", path));
  if (auto w = writeAll(fd.get(), data, path); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", path));
  if (::close(fd.release()) != 0) return fail(sysError("close", path));
  return file;
}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

Status TempFile::renameOver() {
  if (::rename(name_.c_str(), path_.c_str()) != 0) return fail(sysError("rename", path_));
  name_.clear();
  return syncFolderOf(path_);
}

Status TempFile::linkNew() {
  if (::link(name_.c_str(), path_.c_str()) != 0) return fail(sysError("link", path_));
  return syncFolderOf(path_);
}

Status syncFolderOf(const std::string& path) {
  const std::string dir = folderOf(path);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", dir));
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", dir));
  return {};
}

Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  auto file = TempFile::write(path, data, mode);
  if (!file) return fail(file.error());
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

Result<std::string> readOwnFile(const std::string& path) {
  if (auto own = checkOwnFolder(folderOf(path)); !own) return fail(own.error());
  return readFileAs(path, FileTrust::Own);
}

}  // namespace velquor::posix
