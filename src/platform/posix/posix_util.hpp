#pragma once
// Checked wrappers: every failed call becomes an Error naming the operation
// and keeping errno and the system's message.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace velquor::posix {

inline std::string errnoMessage(int err) {
  char buf[256];
  // The GNU strerror_r gives the message pointer; it may not use buf.
  const char* m = strerror_r(err, buf, sizeof buf);
  return m;
}

inline Error sysError(std::string_view op, std::string_view path, int err = errno) {
  return Error::system(std::string(op) + " " + std::string(path) + ": " + errnoMessage(err), err);
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

// What a file must be before what it holds is believed. Every kind is opened
// without blocking and its type checked on the open file, so a FIFO or a
// device at the path cannot hang the program.
enum class FileTrust {
  Given,    // a file the user named (a certificate, a key): a plain file
  Own,      // the program's settings: not a link, the user's own, no one else can change it
  Private,  // a secret (the per-user key, a PIN): as Own, and no one else can read it
};
// How a path is walked (file_trust.cpp): from "/", one name at a time, each
// folder opened without following a link and judged on its descriptor:
// this user's or root's (as a user namespace can show it), and no one
// else may change it (mode bits or access list), but for a sticky one. A
// link is followed only out of a folder that passed (in a shared sticky
// one, only a link of this user's or root's). The program's own folder
// (ownFolder, or a WalkEnd::Folder's end) must be this user's alone.
enum class WalkEnd { Folder, File };
struct Walked {
  Fd fd;             // the file opened to read (O_NONBLOCK), or the folder (O_PATH)
  std::string real;  // the path as walked, links resolved
};
// followFinal: a file that is a link is followed (the settings), else refused.
Result<Walked> walkPath(const std::string& path, WalkEnd end, bool ownFolder, bool followFinal);
// Whether this user is the group's one member; false whenever that cannot
// be told (an account scan that fails, accounts from the network).
bool onlyMemberIsMe(gid_t gid);
// Whether an nsswitch.conf lists its accounts from sources getpwent walks
// whole (files, compat, systemd), so a group's members can be known.
bool listsEveryAccount(std::string_view nsswitch);
// Who besides this user could read a file the user named (a key), with
// what mends it; nothing when no one could.
std::optional<std::string> othersMayRead(const std::string& path);

// A file the user named: a plain file (links followed).
Result<std::string> readWholeFile(const std::string& path);
Result<std::string> readFileAs(const std::string& path, FileTrust trust);
Result<std::string> readWholeFd(const Fd& fd, const std::string& path);
// A secret's file: refused unless it is a plain file of this user's that no
// other user can read or write.
inline Result<std::string> readPrivateFile(const std::string& path) { return readFileAs(path, FileTrust::Private); }
// The folder of the program's own files: the user's own, and no one else can
// add, remove or replace what is in it (as ssh's StrictModes asks).
Status checkOwnFolder(const std::string& dir);
// A file the program keeps for itself: its folder checked first (a file
// another user may replace at will is no better), then the file as Own.
Result<std::string> readOwnFile(const std::string& path);
// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);
Status makeDirs(const std::string& path, unsigned mode);
Status writeAll(int fd, std::string_view data, const std::string& path);
// A file written whole and synced under a temporary name beside its final
// path, so no reader ever sees it half-written; removed when this goes,
// unless it was renamed into place.
class TempFile {
 public:
  static Result<TempFile> write(const std::string& path, std::string_view data, unsigned mode);
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), name_(std::move(o.name_)) { o.name_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  // Put in place of whatever is at the path.
  Status renameOver();
  // Put at the path only if nothing is there yet (else fails with EEXIST).
  Status linkNew();

 private:
  TempFile(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  std::string path_, name_;
};

// Makes a rename or link into the folder survive a power loss.
Status syncFolderOf(const std::string& path);
// Writes to a temporary file beside path, then renames it over path.
Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode);
// A directory from an environment variable when it is absolute, else
// $HOME/fallback; nothing when neither can be had.
std::optional<std::string> xdgDir(const char* variable, const char* homeFallback);

}  // namespace velquor::posix
