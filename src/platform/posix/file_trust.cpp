// The trust rule: whether anyone but this user (and root) could have put or
// changed a file the program believes. A path is walked from "/" one name at
// a time, each folder opened without following a link and judged on its open
// descriptor, and the file is read from the descriptor the walk ends on, so
// the file read is the file judged. A link is followed only out of a folder
// that passed, and its target is walked the same way.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

namespace {

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

unexpected<Error> untrusted(std::string message) { return fail(Error(kUntrusted, std::move(message))); }

// Whether getpwent lists every account that could hold a group: accounts
// from the network (sss, ldap, winbind) are not listed, so a group's other
// members cannot be ruled out there.
bool accountsListable() {
  static const bool listable = [] {
    std::ifstream conf("/etc/nsswitch.conf");
    if (!conf) return true;  // glibc's default: files
    std::stringstream text;
    text << conf.rdbuf();
    return listsEveryAccount(text.str());
  }();
  return listable;
}

}  // namespace

bool listsEveryAccount(std::string_view nsswitch) {
  std::istringstream lines{std::string(nsswitch)};
  for (std::string line; std::getline(lines, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream db(line.substr(0, colon)), words(line.substr(colon + 1));
    std::string name;
    if (!(db >> name) || name != "passwd") continue;
    for (std::string source; words >> source;) {
      if (source.front() == '[') continue;  // an action, as [NOTFOUND=return]
      if (source != "files" && source != "compat" && source != "systemd") return false;
    }
  }
  return true;
}

// Whether this user is the group's one member, as the private group of
// Debian's umask 002 is (ssh takes such a group-writable folder too): no
// other account lists it, and no other account has it as its own. Any
// failure to tell says "not alone".
bool onlyMemberIsMe(gid_t gid) {
  if (!accountsListable()) return false;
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
  int rc = 0;
  while (alone && (rc = ::getpwent_r(&other, obuf.data(), obuf.size(), &o)) == 0 && o)
    alone = !(o->pw_gid == gid && o->pw_uid != me);
  ::endpwent();
  // The scan must have reached its end: an entry it could not read (one
  // over the buffer) may be the other member.
  return alone && rc == ENOENT;
}

namespace {

// In a user namespace that maps no root (a user service's PrivateUsers=yes)
// root's files and every other user's show as the overflow user alike.
// Such a folder passes only where the namespace must show one: above the
// user's home folder and above /run/user/UID.
std::optional<uid_t> overflowUser() {
  return []() -> std::optional<uid_t> {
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
}

bool isAbove(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The folders the namespace shows as nobody's on the way to the user's own.
bool aboveUsersOwn(const std::string& folder) {
  std::vector<std::string> own{"/run/user/" + std::to_string(::geteuid())};
  std::vector<char> buf(1 << 14);
  passwd pw{};
  passwd* mine = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &mine) == 0 && mine && mine->pw_dir)
    own.emplace_back(mine->pw_dir);
  if (const char* home = std::getenv("HOME")) own.emplace_back(home);
  for (const auto& o : own) {
    if (o.empty() || o.front() != '/') continue;
    if (isAbove(folder, o)) return true;
    if (char* real = ::realpath(o.c_str(), nullptr)) {
      const bool above = isAbove(folder, real);
      std::free(real);
      if (above) return true;
    }
  }
  return false;
}

enum class Owner { Me, Root, Other, Hidden };

Owner ownerOf(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return Owner::Me;
  if (st.st_uid == 0) return Owner::Root;
  if (const auto overflow = overflowUser(); overflow && st.st_uid == *overflow) return Owner::Hidden;
  return Owner::Other;
}

// An extended POSIX access list, as the kernel keeps it in the
// system.posix_acl_access attribute: a version, then (tag, perm, id) entries.
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10;

std::string accountName(std::uint16_t tag, std::uint32_t id) {
  std::vector<char> buf(1 << 14);
  if (tag == kAclUser) {
    passwd pw{};
    passwd* p = nullptr;
    if (::getpwuid_r(id, &pw, buf.data(), buf.size(), &p) == 0 && p) return p->pw_name;
  } else {
    group gr{};
    group* g = nullptr;
    if (::getgrgid_r(id, &gr, buf.data(), buf.size(), &g) == 0 && g) return g->gr_name;
  }
  return std::to_string(id);
}

struct AclSeen {
  std::optional<unsigned> groupOwner;  // the owning group's rights under the mask, when there is a list
  std::vector<std::string> others;     // entries that let anyone but this user or root do what was asked
};

// The entries of the list that let anyone but this user or root do what
// `bits` says (4 read, 2 write), as "user:NAME:rw-". An attribute that
// cannot be read at all counts as a list of others.
AclSeen readAcl(int fd, unsigned bits) {
  std::uint8_t buf[4 + 8 * 64];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::getxattr(proc.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0 && errno == ERANGE) return {std::nullopt, {"an access list too long to read"}};
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    if (errno == ENOENT) {  // no /proc: the descriptor itself, where it is not an O_PATH one
      n = ::fgetxattr(fd, "system.posix_acl_access", buf, sizeof buf);
      if (n < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)) return {};
    }
    if (n < 0) return {std::nullopt, {"an access list that could not be read (" + errnoMessage(errno) + ")"}};
  }
  const auto count = n < 4 ? 0 : static_cast<std::size_t>(n - 4) / 8;
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(buf[at] | buf[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(buf[at] | buf[at + 1] << 8 | buf[at + 2] << 16) |
           static_cast<std::uint32_t>(buf[at + 3]) << 24;
  };
  unsigned mask = 7, groupObj = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (u16(4 + 8 * i) == kAclMask) mask = u16(4 + 8 * i + 2) & 7u;
    if (u16(4 + 8 * i) == kAclGroupObj) groupObj = u16(4 + 8 * i + 2) & 7u;
  }
  AclSeen out;
  out.groupOwner = groupObj & mask;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + 8 * i;
    const std::uint16_t tag = u16(at);
    const unsigned perm = u16(at + 2) & 7u;
    const std::uint32_t id = u32(at + 4);
    if (tag != kAclUser && tag != kAclGroup) continue;
    if ((perm & mask & bits) == 0) continue;  // masked out: grants nothing
    if (id == 0 || (tag == kAclUser && id == ::geteuid()) ||
        (tag == kAclGroup && onlyMemberIsMe(static_cast<gid_t>(id))))
      continue;
    std::string p = "---";
    if (perm & mask & 4) p[0] = 'r';
    if (perm & mask & 2) p[1] = 'w';
    if (perm & mask & 1) p[2] = 'x';
    out.others.push_back((tag == kAclUser ? "user:" : "group:") + accountName(tag, id) + ":" + p);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Whether a user other than this one (root aside) may change what st is,
// by its mode bits. With an access list the group bits are its mask, not
// the owning group's rights: those come from the list.
bool othersMayChangeByMode(const struct stat& st, std::optional<unsigned> groupOwner = std::nullopt) {
  if (st.st_mode & S_IWOTH) return true;
  const unsigned group = groupOwner.value_or((st.st_mode >> 3) & 7u);
  return (group & 2u) && !onlyMemberIsMe(st.st_gid);
}

// Why others may change (or, with bits 4, read) the object, in words with
// the command that mends it; nothing when no one else may.
std::optional<std::string> othersMay(int fd, const struct stat& st, const std::string& shown, unsigned bits) {
  const bool read = bits & 4;
  const char* verb = read ? "is open to other users" : "can be changed by other users";
  const AclSeen acl = readAcl(fd, bits);
  if (!acl.others.empty())
    return shown + " " + verb + " through its access list (" + joined(acl.others) + "): setfacl -b " + shown;
  const unsigned group = acl.groupOwner.value_or((st.st_mode >> 3) & 7u);
  if (read ? ((st.st_mode & 07) != 0 || group != 0) : othersMayChangeByMode(st, acl.groupOwner))
    return shown + " " + verb + " (mode " + octal(st.st_mode) +
           "): " + (read ? "make it the owner's alone, chmod 600 " : "chmod go-w ") + shown;
  return std::nullopt;
}

// One folder on the way: "above" is what it leads to, in words.
Status judgeFolder(int fd, const struct stat& st, const std::string& at, const std::string& above, bool own) {
  const std::string folder = "the folder " + at + (own ? "" : ", above " + above + ",");
  switch (ownerOf(st)) {
    case Owner::Me: break;
    case Owner::Root:
      if (own) return untrusted(folder + " belongs to another user: it must be this user's own (move it away)");
      break;
    case Owner::Hidden:
      if (own || !aboveUsersOwn(at))
        return untrusted(folder +
                         " shows as nobody's: this user namespace hides its owner, so it cannot be told from "
                         "another user's (give a path within this user's own folders)");
      break;
    case Owner::Other:
      return untrusted(folder + (own ? " belongs to another user: it must be this user's own (move it away)"
                                     : " belongs to another user: it must be this user's own or root's"));
  }
  // Sticky (as /tmp): no one removes or renames what is not theirs there.
  if (!own && (st.st_mode & S_ISVTX)) return {};
  if (auto why = othersMay(fd, st, at, 2)) return untrusted(why->replace(0, at.size(), folder));
  return {};
}

std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto cut = path.find('/', at);
    const auto name = path.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
    if (!name.empty() && name != ".") out.push_back(name);
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return out.empty() ? "/" : out;
}

struct Place {
  Fd fd;
  struct stat st {};
  bool sticky = false;  // others may write here, and the sticky bit keeps what is not theirs
};

constexpr int kMaxLinks = 40;

}  // namespace

// The walk. `last` decides what the final name must be: a folder (judged
// as the program's own) or a file (opened to read, with the folder that
// holds it judged as own when ownFolder is set). followFinal: a final link
// is followed (the settings), else refused.
Result<Walked> walkPath(const std::string& given, WalkEnd last, bool ownFolder, bool followFinal) {
  std::string start = given;
  if (start.empty()) return fail(sysError("open", given, ENOENT));
  if (start.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return fail(sysError("getcwd", given));
    start = std::string(cwd) + "/" + start;
    std::free(cwd);
  }
  const std::string& aboveWhat = given;
  std::deque<std::string> todo;
  for (auto& n : namesOf(start)) todo.push_back(std::move(n));
  // The folders walked so far, "/" first.
  std::vector<Place> stack;
  std::vector<std::string> names;
  const auto openRoot = [&]() -> Status {
    stack.clear();
    names.clear();
    Place root;
    root.fd = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return fail(sysError("open", "/"));
    if (auto ok = judgeFolder(root.fd.get(), root.st, "/", aboveWhat, todo.empty() && last == WalkEnd::Folder); !ok)
      return ok;
    stack.push_back(std::move(root));
    return {};
  };
  if (auto ok = openRoot(); !ok) return fail(ok.error());
  int links = 0;
  // A link leads on: its target's names come before what was still to walk.
  const auto follow = [&](const std::string& name) -> Status {
    Place& here = stack.back();
    struct stat lst {};
    if (::fstatat(here.fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(sysError("stat", joinPath(names) + "/" + name));
    const std::string at = names.empty() ? "/" + name : joinPath(names) + "/" + name;
    // In a folder others share, a link is its owner's to re-point.
    if (here.sticky && ownerOf(lst) != Owner::Me && ownerOf(lst) != Owner::Root)
      return untrusted("the link " + at + ", on the way to " + given +
                       ", belongs to another user, who may point it anywhere: give the path without it");
    if (++links > kMaxLinks) return fail(sysError("open", given, ELOOP));
    std::vector<char> target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 255) + 2);
    const ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return fail(sysError("readlink", at));
    if (static_cast<std::size_t>(n) >= target.size()) return fail(sysError("readlink", at, ENAMETOOLONG));
    const std::string to(target.data(), static_cast<std::size_t>(n));
    auto more = namesOf(to);
    todo.insert(todo.begin(), more.begin(), more.end());
    if (!to.empty() && to.front() == '/') return openRoot();
    return {};
  };
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    const bool final = todo.empty();
    if (name == "..") {
      if (stack.size() > 1) {
        stack.pop_back();
        names.pop_back();
      }
      if (final && last == WalkEnd::Folder) {
        if (auto ok = judgeFolder(stack.back().fd.get(), stack.back().st, joinPath(names), aboveWhat, true); !ok)
          return fail(ok.error());
      }
      if (final && last == WalkEnd::File) return fail(sysError("open", given, EISDIR));
      continue;
    }
    const std::string at = joinPath(names) == "/" ? "/" + name : joinPath(names) + "/" + name;
    if (final && last == WalkEnd::File) {
      const Place& here = stack.back();
      if (ownFolder)
        if (auto ok = judgeFolder(here.fd.get(), here.st, joinPath(names), aboveWhat, true); !ok)
          return fail(ok.error());
      // Not blocking: opening a FIFO for reading would wait for a writer.
      Fd fd(::openat(here.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
      if (!fd && errno == ELOOP) {
        if (!followFinal) return untrusted(given + " is a symbolic link: it must be the file itself");
        if (auto on = follow(name); !on) return fail(on.error());
        continue;
      }
      if (!fd) return fail(sysError("open", given));
      Walked w;
      w.fd = std::move(fd);
      w.real = at;
      return w;
    }
    Place next;
    next.fd = Fd(::openat(stack.back().fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.fd) {
      const int err = errno;
      struct stat lst {};
      // O_PATH with O_NOFOLLOW gives ENOTDIR for a link to a folder.
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(stack.back().fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
        if (auto on = follow(name); !on) return fail(on.error());
        continue;
      }
      return fail(sysError(last == WalkEnd::Folder && final ? "stat" : "open", final ? given : at, err));
    }
    if (::fstat(next.fd.get(), &next.st) != 0) return fail(sysError("stat", at));
    // The folder that holds the file, when it is the program's own, is
    // judged as such as soon as it is entered.
    const bool ownHere = (final && last == WalkEnd::Folder) || (todo.size() == 1 && last == WalkEnd::File && ownFolder);
    if (auto ok = judgeFolder(next.fd.get(), next.st, at, aboveWhat, ownHere); !ok) return fail(ok.error());
    next.sticky = (next.st.st_mode & S_ISVTX) && othersMayChangeByMode(next.st);
    stack.push_back(std::move(next));
    names.push_back(name);
  }
  if (last == WalkEnd::File) return fail(sysError("open", given, EISDIR));
  Walked w;
  w.fd = std::move(stack.back().fd);
  w.real = joinPath(names);
  return w;
}

Status checkOwnFolder(const std::string& dir) {
  auto walked = walkPath(dir, WalkEnd::Folder, true, true);
  if (!walked) return fail(walked.error());
  return {};
}

Result<std::string> readFileAs(const std::string& path, FileTrust trust) {
  if (trust == FileTrust::Given) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fail(sysError("open", path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path));
    if (S_ISDIR(st.st_mode)) return fail(sysError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a plain file");
    return readWholeFd(fd, path);
  }
  // The settings' folder is the program's own; a secret (a PIN file) may
  // sit where the system puts it (a credential under /run), above-rule alone.
  auto walked = walkPath(path, WalkEnd::File, trust == FileTrust::Own, trust == FileTrust::Own);
  if (!walked) return fail(walked.error());
  const Fd& fd = walked->fd;
  // Checked on the open file, so the file read is the file checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path));
  // A folder in its place is a file that cannot be read, not a plant.
  if (S_ISDIR(st.st_mode)) return fail(sysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return untrusted(path + " is not a plain file");
  if (st.st_uid != ::geteuid()) return untrusted(path + " belongs to another user: it must be this user's own");
  const std::string& shown = walked->real == path ? path : walked->real;
  // A secret: no one else may read it, which covers changing it too.
  if (trust == FileTrust::Private) {
    if (auto why = othersMay(fd.get(), st, path, 4 | 2)) return untrusted(*why);
  } else if (auto why = othersMay(fd.get(), st, shown, 2)) {
    return untrusted(why->replace(0, shown.size(), path));
  }
  return readWholeFd(fd, path);
}

std::optional<std::string> othersMayRead(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  const std::string real = resolved;
  std::free(resolved);
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (ownerOf(st) == Owner::Other) return "its owner, another user: copy it to a file of this user's own, chmod 600";
  const AclSeen acl = readAcl(fd.get(), 4);
  const auto group = acl.groupOwner.value_or((st.st_mode >> 3) & 7u);
  if ((st.st_mode & S_IROTH) || ((group & 4u) && !onlyMemberIsMe(st.st_gid)))
    return "other users (mode " + octal(st.st_mode) + "): chmod 600 " + path;
  if (!acl.others.empty())
    return "the users its access list names (" + joined(acl.others) + "): setfacl -b " + path + " and chmod 600 " +
           path;
  // Whoever may change a folder on its way may put another file in its place.
  for (std::string up = folderOf(real);; up = folderOf(up)) {
    Fd dir(::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ds {};
    if (dir && ::fstat(dir.get(), &ds) == 0 && !(ds.st_mode & S_ISVTX)) {
      if (const auto o = ownerOf(ds); o == Owner::Other)
        return "the owner of the folder " + up + ": move the key to a folder of this user's own, chmod 600";
      if (auto why = othersMay(dir.get(), ds, up, 2))
        return "other users, who may change the folder " + up +
               " and put another file in its place: " + why->substr(why->rfind(": ") + 2);
    }
    if (up == "/") break;
  }
  return std::nullopt;
}

}  // namespace velquor::posix
