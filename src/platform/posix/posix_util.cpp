// The file functions of posix_util.hpp: every file the program reads is
// opened without blocking and checked on the open descriptor; every file it
// writes is written whole beside its path and renamed into place.
#include "platform/posix/posix_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/wipe.hpp"
#include "keys/from_files.hpp"

namespace velquor::posix {

// "/etc/x" gives "/etc"; "/x" keeps its slash, because cutting at position 0 would leave an empty
// path.
std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// The buffer is sized from the file's length and, should it grow anyway, the
// old one is cleared: a key file's text leaves no copy behind.
Result<std::string> readWholeFile(const std::string& path) { return readFileAs(path, FileTrust::Given); }

Result<std::string> readWholeFd(const Fd& fd, const std::string& path) {
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation: the loop below reads until end of file, so a file
  // that grows, or one that is not regular, is still read whole or refused.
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
    // Tested before each read, so a file of exactly kMaxFileBytes passes, and an endless source is
    // stopped at most one buffer past the limit.
    if (out.size() > kMaxFileBytes) {
      wipe(out);
      return fail(sysError("read", path, EFBIG));
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because wiping may change errno before the error is built.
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
  // Parents are made first: for "/a/b" this recurses to "/a", whose only slash is at 0, which ends
  // the recursion.
  if (const auto cut = path.find_last_of('/'); cut != std::string::npos && cut > 0)
    if (auto parent = makeDirs(path.substr(0, cut), mode); !parent) return parent;
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(sysError("mkdir", path));
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path));
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round starts at the fifth.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<TempFile> TempFile::write(const std::string& path, std::string_view data, unsigned mode) {
  // mkostemp fills in the X's in place, so name then holds the real path. Being in the same folder
  // keeps the later rename or link within one file system.
  std::string name = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(sysError("open", path));
  // Takes over the name before anything else can fail, so every error return below removes the
  // temporary file.
  TempFile file(path, std::move(name));
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", path));
  if (auto w = writeAll(fd.get(), data, path); !w) return fail(w.error());
  // The data must reach the disk before the name does, or a crash after the rename could leave an
  // empty or partial file at the final path.
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", path));
  // Released first, so that a close error is reported and the Fd does not close the same number
  // again.
  if (::close(fd.release()) != 0) return fail(sysError("close", path));
  return file;
}

TempFile::~TempFile() {
  if (!name_.empty()) ::unlink(name_.c_str());
}

Status TempFile::renameOver() {
  if (::rename(name_.c_str(), path_.c_str()) != 0) return fail(sysError("rename", path_));
  // Once renamed, the temporary name is gone and the destructor has nothing to unlink. If the
  // folder sync then fails, the new file is nevertheless in place.
  name_.clear();
  return syncFolderOf(path_);
}

Status TempFile::linkNew() {
  if (::link(name_.c_str(), path_.c_str()) != 0) return fail(sysError("link", path_));
  // name_ is kept, so the destructor removes the temporary name and the file lives on under path_
  // alone.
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
    // A relative value ends the search with nothing instead of falling back to HOME; an empty one
    // counts as unset.
    if (v[0] != '/') return std::nullopt;  // a relative base is not trusted
    return std::string(v);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/" + homeFallback;
}

Result<std::string> readOwnFile(const std::string& path) { return readFileAs(path, FileTrust::Own); }

}  // namespace velquor::posix
