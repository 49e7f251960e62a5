// What the program believes of the files it keeps for itself (the settings,
// the per-user protection key) and of the PIN file: one table of owners,
// modes, access lists, types and links, run for each of them alike. Another
// user's file needs root to make; without it those cases are skipped. As
// root the table runs twice: as root, and for real as an unprivileged
// account (daemon) in a child process, reading what root made for it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/posix/posix_util.hpp"
#include "platform/posix/secrets_posix.hpp"
#include "platform/posix/system_posix.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kOtherUser = 65534;  // nobody

enum class Kind { Settings, ProtectionKey, PinFile };
// LinkOut: a link to a file in a folder beside, of mode 0777. LinkAbove:
// the program's folder reached through a link that sits in another user's
// folder (m/cfg, cfg pointing back at the user's own folder).
enum class Shape { Plain, Fifo, Link, LinkOut, Directory, LinkAbove };
// An access list on the file or on its folder: a named entry for nobody
// (rw), the same masked to nothing, or one for root.
enum class Acl { None, FileNobody, FileNobodyMasked, FileRoot, FolderNobody };

constexpr int kKeep = -1;
constexpr int kOthersGroup = 65534;  // nogroup: nobody's
constexpr int kMyGroup = -2;         // the reader's own group, with no other member

struct Case {
  const char* name;
  Shape shape;
  unsigned mode;
  bool othersFile;
  unsigned folderMode;
  bool othersFolder;
  // The outcome for the settings, the key and the PIN file: "" is read,
  // else a part of the refusal.
  const char* settings;
  const char* key;
  const char* pin;
  int group = kKeep;       // the file's group
  unsigned aboveMode = 0;  // the mode of the folder that holds the program's folder, when set
  Acl acl = Acl::None;
};

const Case kCases[] = {
    {"the user's own, private", Shape::Plain, 0600, false, 0700, false, "", "", ""},
    {"readable by others", Shape::Plain, 0644, false, 0700, false, "", "open to other users (mode 0644)",
     "open to other users (mode 0644)"},
    {"writable by the group", Shape::Plain, 0620, false, 0700, false, "can be changed by other users (mode 0620)",
     "open to other users", "open to other users", kOthersGroup},
    {"writable by the user's own group alone", Shape::Plain, 0620, false, 0700, false, "", "open to other users",
     "open to other users", kMyGroup},
    // Readable, or a reader other than root could not open it at all.
    {"another user's file", Shape::Plain, 0644, true, 0700, false, "belongs to another user", "belongs to another user",
     "belongs to another user"},
    {"a folder others can write to", Shape::Plain, 0600, false, 0777, false,
     "can be changed by other users (mode 0777)", "can be changed by other users (mode 0777)",
     "can be changed by other users (mode 0777)"},
    {"another user's folder", Shape::Plain, 0600, false, 0755, true, "the folder", "the folder",
     "belongs to another user"},
    {"a symbolic link", Shape::Link, 0600, false, 0700, false, "", "is a symbolic link", "is a symbolic link"},
    {"a link into a folder others can change", Shape::LinkOut, 0600, false, 0700, false,
     "can be changed by other users (mode 0777)", "is a symbolic link", "is a symbolic link"},
    {"a folder above others can change", Shape::Plain, 0600, false, 0700, false, ", above ", ", above ", ", above ",
     kKeep, 0777},
    {"a sticky folder above", Shape::Plain, 0600, false, 0700, false, "", "", "", kKeep, 01777},
    {"a FIFO", Shape::Fifo, 0600, false, 0700, false, "is not a plain file", "is not a plain file",
     "is not a plain file"},
    // A folder in the file's place cannot be read: no one planted anything.
    {"a folder", Shape::Directory, 0700, false, 0700, false, "!Is a directory", "", "!Is a directory"},
    {"a link above, in another user's folder", Shape::LinkAbove, 0600, false, 0700, false, "belongs to another user",
     "belongs to another user", "belongs to another user"},
    {"an access list that lets nobody write", Shape::Plain, 0600, false, 0700, false,
     "through its access list (user:nobody:rw-): setfacl -b", "through its access list (user:nobody:rw-)",
     "through its access list (user:nobody:rw-)", kKeep, 0, Acl::FileNobody},
    {"an access list whose mask grants nothing", Shape::Plain, 0600, false, 0700, false, "", "", "", kKeep, 0,
     Acl::FileNobodyMasked},
    {"an access list naming root", Shape::Plain, 0600, false, 0700, false, "", "", "", kKeep, 0, Acl::FileRoot},
    {"a folder whose access list lets nobody write", Shape::Plain, 0600, false, 0700, false,
     "through its access list (user:nobody:rw-)", "through its access list (user:nobody:rw-)",
     "through its access list (user:nobody:rw-)", kKeep, 0, Acl::FolderNobody},
};

// The 32 bytes of a protection key, and a settings text: both are whatever
// the file holds when it is read at all.
const std::string kContent(32, 'k');

// Who reads: this process's user, or (as root) an unprivileged account the
// fixture is made for.
struct Reader {
  uid_t uid;
  gid_t gid;
};

Reader daemonAccount() {
  const passwd* pw = ::getpwnam("daemon");
  return pw ? Reader{pw->pw_uid, pw->pw_gid} : Reader{1, 1};
}

// The kernel's form of an access list (system.posix_acl_access).
void setAcl(const std::string& path, std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string v("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    for (const std::uint32_t x : {tag | perm << 16, id})
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>(x >> (8 * i) & 0xff));
  }
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", v.data(), v.size(), 0), 0) << std::strerror(errno);
}
constexpr std::uint32_t kNone = 0xffffffff;
void aclFor(const std::string& path, std::uint32_t namedUser, std::uint32_t mask, std::uint32_t objPerm) {
  setAcl(path, {{0x01, objPerm, kNone}, {0x02, 6, namedUser}, {0x04, 0, kNone}, {0x10, mask, kNone}, {0x20, 0, kNone}});
}

void make(const Case& c, const std::string& folder, const std::string& path, const Reader& me) {
  const bool other = me.uid != ::geteuid();
  const auto mine = [&](const std::string& p) {
    if (other) {
      ASSERT_EQ(::lchown(p.c_str(), me.uid, me.gid), 0) << p;
    }
  };
  fs::create_directories(folder);
  mine(folderOf(folder));
  mine(folder);
  const std::string real = folder + "/real";
  switch (c.shape) {
    case Shape::Plain: ASSERT_TRUE(replaceFileAtomically(path, kContent, c.mode)); break;
    case Shape::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0); break;
    case Shape::Directory: ASSERT_EQ(::mkdir(path.c_str(), c.mode), 0); break;
    case Shape::Link:
      ASSERT_TRUE(replaceFileAtomically(real, kContent, c.mode));
      mine(real);
      fs::create_symlink(real, path);
      break;
    case Shape::LinkOut: {
      const std::string shared = folderOf(folder) + "/shared";
      fs::create_directories(shared);
      ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
      mine(shared);
      ASSERT_TRUE(replaceFileAtomically(shared + "/real", kContent, c.mode));
      mine(shared + "/real");
      fs::create_symlink(shared + "/real", path);
      break;
    }
    case Shape::LinkAbove: ASSERT_TRUE(replaceFileAtomically(path, kContent, c.mode)); break;  // the link: below
  }
  mine(path);
  if (c.group == kMyGroup) {
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), other ? me.gid : 0), 0);
  } else if (c.group != kKeep) {
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(c.group)), 0);
  }
  if (c.aboveMode) {
    ASSERT_EQ(::chmod(folderOf(folder).c_str(), c.aboveMode), 0);
  }
  if (c.othersFile) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
  if (c.othersFolder) {
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  }
  if (c.acl == Acl::FileNobody) aclFor(path, kOtherUser, 6, 6);
  if (c.acl == Acl::FileNobodyMasked) aclFor(path, kOtherUser, 0, 6);
  if (c.acl == Acl::FileRoot) aclFor(path, 0, 6, 6);
  if (c.acl == Acl::FolderNobody) aclFor(folder, kOtherUser, 7, 7);
  if (c.shape == Shape::LinkAbove) {
    // m: another user's folder; m/cfg: that user's link back to the
    // user's own folder. The path read goes through it.
    const std::string m = folderOf(folder) + "/m";
    fs::create_directories(m);
    fs::create_symlink(folder, m + "/cfg");
    ASSERT_EQ(::lchown((m + "/cfg").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(m.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(m.c_str(), 0755), 0);
  }
}

// What a read gave, carried out of the reader's process.
struct Outcome {
  bool ok = false;
  bool untrusted = false;
  std::string text;  // the content, or the error's message
};

Outcome outcomeOf(const Result<std::string>& r) {
  if (r) return {true, false, *r};
  return {false, r.error().is(kUntrusted), r.error().message()};
}

// Whatever it is, a read ends: a FIFO must not wait for a writer.
Result<std::string> readWithin(const std::function<Result<std::string>()>& read) {
  auto pending = std::async(std::launch::async, read);
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the read hangs";
    std::_Exit(1);  // the reader thread cannot be joined
  }
  return pending.get();
}

// The read done by `me`: in this process, or in a child that becomes that
// account first (and, with userns, enters a user namespace that maps it
// alone, as PrivateUsers=yes does).
Outcome readAs(const Reader& me, const std::function<Result<std::string>()>& read, bool userns = false,
               const std::string& home = "") {
  if (me.uid == ::geteuid() && !userns) return outcomeOf(readWithin(read));
  int pipes[2];
  if (::pipe(pipes) != 0) return {false, false, "pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipes[0]);
    ::alarm(5);  // a read that hangs ends the child
    const auto say = [&](const Outcome& o) {
      const std::string out = std::string(o.ok ? "1" : "0") + (o.untrusted ? "1" : "0") + o.text;
      (void)!::write(pipes[1], out.data(), out.size());
      ::_exit(0);
    };
    if (me.uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(me.gid, me.gid, me.gid) != 0 ||
                                  ::setresuid(me.uid, me.uid, me.uid) != 0))
      say({false, false, "could not become the reader"});
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    if (userns) {
      // The change of user made the process undumpable, which puts its
      // /proc files out of its own reach.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (::unshare(CLONE_NEWUSER) != 0) say({false, false, "userns unavailable"});
      const auto put = [&](const char* file, const std::string& text) {
        std::ofstream f(file);
        f << text;
        f.close();
        if (!f) say({false, false, std::string("could not write ") + file});
      };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", std::to_string(me.uid) + " " + std::to_string(me.uid) + " 1");
      put("/proc/self/gid_map", std::to_string(me.gid) + " " + std::to_string(me.gid) + " 1");
    }
    say(outcomeOf(read()));
  }
  ::close(pipes[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipes[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipes[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got.size() < 2) return {false, false, "the reader ended with status " + std::to_string(status)};
  return {got[0] == '1', got[1] == '1', got.substr(2)};
}

void runTable(const Reader& me) {
  const bool root = ::geteuid() == 0;
  for (const auto& c : kCases) {
    if ((c.othersFile || c.othersFolder || c.group != kKeep || c.shape == Shape::LinkAbove) && !root) continue;
    for (const Kind kind : {Kind::Settings, Kind::ProtectionKey, Kind::PinFile}) {
      TempDir dir;
      const std::string folder = dir.path + "/Velquor";
      const char* file = kind == Kind::Settings ? "signer.json" : kind == Kind::ProtectionKey ? "signer.key" : "pin";
      const char* want = kind == Kind::Settings ? c.settings : kind == Kind::ProtectionKey ? c.key : c.pin;
      const std::string path = c.shape == Shape::LinkAbove ? dir.path + "/m/cfg/" + file : folder + "/" + file;
      const std::string keyFolder = c.shape == Shape::LinkAbove ? dir.path + "/m/cfg" : folder;
      SCOPED_TRACE(std::string(c.name) + ", " + file + ", as uid " + std::to_string(me.uid));
      make(c, folder, folder + "/" + file, me);
      const auto got = readAs(me, [&]() -> Result<std::string> {
        if (kind == Kind::Settings) return PosixFileSystem().readOwnFile(path);
        if (kind == Kind::PinFile) return readPrivateFile(path);
        // The key is read to unprotect a value; what it holds is not asked.
        auto r = FileKeySecrets(keyFolder).unprotect("protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        if (!r && r.error().is(kUntrusted)) return r;
        return kContent;
      });
      if (*want == '\0') {
        ASSERT_TRUE(got.ok) << got.text;
        EXPECT_EQ(got.text, kContent);
      } else if (*want == '!') {  // unreadable, and no one is blamed
        ASSERT_FALSE(got.ok);
        EXPECT_FALSE(got.untrusted) << got.text;
        EXPECT_NE(got.text.find(want + 1), std::string::npos) << got.text;
      } else {
        ASSERT_FALSE(got.ok);
        EXPECT_TRUE(got.untrusted) << got.text;
        EXPECT_NE(got.text.find(want), std::string::npos) << got.text;
        // The refusal says what to do.
        const auto& m = got.text;
        EXPECT_TRUE(m.find("chmod") != std::string::npos || m.find("must be") != std::string::npos ||
                    m.find("not a plain file") != std::string::npos || m.find("setfacl -b") != std::string::npos)
            << m;
      }
      ::chmod(folder.c_str(), 0700);
      ::chmod(dir.path.c_str(), 0700);
    }
  }
}

TEST(FileTrust, OwnFilesAreReadOnlyWhenNoOtherUserCouldHavePutOrChangedThem) { runTable({::geteuid(), ::getegid()}); }

TEST(FileTrust, TheSameTableHoldsForAnUnprivilegedAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "the table ran as this unprivileged user already";
  runTable(daemonAccount());
}

// A user namespace that maps only the user (PrivateUsers=yes) shows root's
// folders and every other user's as the overflow user alike: only those
// above the user's home pass.
TEST(FileTrust, InAUserNamespaceOnlyTheFoldersAboveHomeMayBeNobodys) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  const Reader me = daemonAccount();
  TempDir dir;
  ASSERT_EQ(::chown(dir.path.c_str(), me.uid, me.gid), 0);
  const std::string home = dir.path + "/home", others = dir.path + "/others";
  for (const auto& f : {home + "/Velquor", others + "/Velquor"}) {
    fs::create_directories(f);
    ASSERT_TRUE(replaceFileAtomically(f + "/signer.json", kContent, 0600));
    for (const auto& p : {folderOf(f), f, f + "/signer.json"}) ASSERT_EQ(::chown(p.c_str(), me.uid, me.gid), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
  }
  ASSERT_EQ(::chown(others.c_str(), kOtherUser, kOtherUser), 0);  // another user's 0755 folder
  ASSERT_EQ(::chmod(others.c_str(), 0755), 0);
  const auto read = [](std::string p) { return [p] { return PosixFileSystem().readOwnFile(p); }; };
  const auto inside = readAs(me, read(home + "/Velquor/signer.json"), true, home);
  if (inside.text == "userns unavailable") GTEST_SKIP() << "no user namespaces here";
  EXPECT_TRUE(inside.ok) << inside.text;  // /tmp, root's, shows as nobody's above the home folder
  const auto outside = readAs(me, read(others + "/Velquor/signer.json"), false, home);
  EXPECT_FALSE(outside.ok);
  EXPECT_NE(outside.text.find("belongs to another user"), std::string::npos) << outside.text;
  const auto hidden = readAs(me, read(others + "/Velquor/signer.json"), true, home);
  EXPECT_FALSE(hidden.ok);
  EXPECT_TRUE(hidden.untrusted);
  EXPECT_NE(hidden.text.find("the folder " + others + ", above"), std::string::npos) << hidden.text;
  EXPECT_NE(hidden.text.find("hides its owner"), std::string::npos) << hidden.text;
}

// A link among the folders is followed only out of a folder that passed,
// and the file read is the one the walk ends on: the user's own link that
// is later pointed elsewhere by the user is read where it points now.
TEST(FileTrust, ALinkAboveIsWalkedAsThePathItLeadsTo) {
  TempDir dir;
  for (const auto* f : {"/a/Velquor", "/b/Velquor"}) {
    fs::create_directories(dir.path + f);
    ASSERT_EQ(::chmod((dir.path + f).c_str(), 0700), 0);
  }
  ASSERT_TRUE(replaceFileAtomically(dir.path + "/a/Velquor/signer.json", "a", 0600));
  ASSERT_TRUE(replaceFileAtomically(dir.path + "/b/Velquor/signer.json", "b", 0600));
  fs::create_symlink("a", dir.path + "/cfg");  // relative, from the folder that holds it
  EXPECT_EQ(*PosixFileSystem().readOwnFile(dir.path + "/cfg/Velquor/signer.json"), "a");
  fs::remove(dir.path + "/cfg");
  fs::create_symlink(dir.path + "/b/Velquor", dir.path + "/cfg");
  EXPECT_EQ(*PosixFileSystem().readOwnFile(dir.path + "/cfg/signer.json"), "b");
  EXPECT_EQ(*PosixFileSystem().readOwnFile(dir.path + "/b/Velquor/../Velquor/signer.json"), "b");
  // A folder above that others may change makes the link's target no better.
  ASSERT_EQ(::chmod((dir.path + "/b").c_str(), 0777), 0);
  const auto refused = PosixFileSystem().readOwnFile(dir.path + "/cfg/signer.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the folder " + dir.path + "/b, above"), std::string::npos)
      << refused.error().message();
  ::chmod((dir.path + "/b").c_str(), 0700);
}

// A key the user names is read whatever its mode; who else could read it
// is said, with what mends it.
TEST(FileTrust, WhoElseMayReadAKeyFileIsTold) {
  TempDir dir;
  const std::string key = dir.path + "/seal.key", open = dir.path + "/open";
  const struct {
    const char* name;
    unsigned mode;
    Acl acl;
    unsigned folderMode;
    const char* says;  // "" when no one else may
  } cases[] = {
      {"private", 0600, Acl::None, 0700, ""},
      {"read by all", 0644, Acl::None, 0700, "other users (mode 0644): chmod 600 "},
      {"an access list for nobody", 0600, Acl::FileNobody, 0700, "its access list names (user:nobody:rw-)"},
      {"masked to nothing", 0600, Acl::FileNobodyMasked, 0700, ""},
      {"in a folder others may change", 0600, Acl::None, 0777, "may change the folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), c.folderMode), 0);
    const std::string path = open + "/seal.key";
    ASSERT_TRUE(replaceFileAtomically(path, "key", c.mode));
    if (c.acl == Acl::FileNobody) aclFor(path, kOtherUser, 6, 6);
    if (c.acl == Acl::FileNobodyMasked) aclFor(path, kOtherUser, 0, 6);
    const auto who = othersMayRead(path);
    if (*c.says == '\0') {
      EXPECT_FALSE(who) << *who;
    } else {
      ASSERT_TRUE(who);
      EXPECT_NE(who->find(c.says), std::string::npos) << *who;
      EXPECT_NE(who->find("chmod "), std::string::npos) << *who;
    }
    fs::remove_all(open);
  }
}

TEST(FileTrust, GroupsAreKnownAloneOnlyWhereEveryAccountCanBeListed) {
  const struct {
    const char* conf;
    bool listable;
  } cases[] = {
      {"passwd:         files systemd\ngroup: files\n", true},
      {"passwd: compat\n", true},
      {"# passwd: sss\npasswd: files [NOTFOUND=return] systemd\n", true},
      {"passwd: files sss\n", false},
      {"passwd: files ldap\nshadow: files\n", false},
      {"passwd:files winbind\n", false},
      {"", true},  // glibc's default
  };
  for (const auto& c : cases) EXPECT_EQ(listsEveryAccount(c.conf), c.listable) << c.conf;
}

TEST(FileTrust, ANewProtectionKeyIsNeverMadeInAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  TempDir dir;
  const std::string folder = dir.path + "/Velquor";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  const auto sealed = FileKeySecrets(folder).protect("the access key");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().is(kUntrusted)) << sealed.error().message();
  EXPECT_FALSE(fs::exists(folder + "/signer.key"));
  EXPECT_FALSE(PosixFileSystem().createDirs(folder, 0700));
}

TEST(FileTrust, AFileTheUserNamesMayBeALinkButMustBeAPlainFile) {
  TempDir dir;
  const std::string real = dir.path + "/seal.pem", link = dir.path + "/link.pem", fifo = dir.path + "/fifo.pem";
  ASSERT_TRUE(replaceFileAtomically(real, "cert", 0644));
  fs::create_symlink(real, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(*readWholeFile(link), "cert");
  const auto got = readWithin([&] { return readWholeFile(fifo); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + fifo + ": not a plain file");
}

}  // namespace
}  // namespace velquor::posix
