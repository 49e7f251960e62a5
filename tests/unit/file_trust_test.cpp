// What the program believes of the files it keeps for itself (the settings,
// the per-user protection key) and of the PIN file: one table of owners,
// modes, types and links, run for each of them alike. Another user's file
// needs root to make; without it those cases are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
// LinkOut: a link to a file in a folder beside, of mode 0777.
enum class Shape { Plain, Fifo, Link, LinkOut, Directory };

constexpr int kKeep = -1;
constexpr int kOthersGroup = 65534;  // nogroup: nobody's
constexpr int kMyGroup = 0;          // root's own, with no other member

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
  int group = kKeep;         // the file's group
  unsigned aboveMode = 0;    // the mode of the folder that holds the program's folder, when set
};

const Case kCases[] = {
    {"the user's own, private", Shape::Plain, 0600, false, 0700, false, "", "", ""},
    {"readable by others", Shape::Plain, 0644, false, 0700, false, "", "open to other users (mode 0644)",
     "open to other users (mode 0644)"},
    {"writable by the group", Shape::Plain, 0620, false, 0700, false, "can be changed by other users (mode 0620)",
     "open to other users", "open to other users", kOthersGroup},
    {"writable by the user's own group alone", Shape::Plain, 0620, false, 0700, false, "", "open to other users",
     "open to other users", kMyGroup},
    {"another user's file", Shape::Plain, 0600, true, 0700, false, "belongs to another user", "belongs to another user",
     "belongs to another user"},
    {"a folder others can write to", Shape::Plain, 0600, false, 0777, false,
     "can be changed by other users (mode 0777)", "can be changed by other users (mode 0777)", ""},
    {"another user's folder", Shape::Plain, 0600, false, 0755, true, "the folder", "the folder", ""},
    {"a symbolic link", Shape::Link, 0600, false, 0700, false, "", "is a symbolic link", "is a symbolic link"},
    {"a link into a folder others can change", Shape::LinkOut, 0600, false, 0700, false,
     "can be changed by other users (mode 0777)", "is a symbolic link", "is a symbolic link"},
    {"a folder above others can change", Shape::Plain, 0600, false, 0700, false, ", above ", ", above ", "", kKeep,
     0777},
    {"a sticky folder above", Shape::Plain, 0600, false, 0700, false, "", "", "", kKeep, 01777},
    {"a FIFO", Shape::Fifo, 0600, false, 0700, false, "is not a plain file", "is not a plain file",
     "is not a plain file"},
    {"a folder", Shape::Directory, 0700, false, 0700, false, "is not a plain file", "is not a plain file",
     "is not a plain file"},
};

// The 32 bytes of a protection key, and a settings text: both are whatever
// the file holds when it is read at all.
const std::string kContent(32, 'k');

void make(const Case& c, const std::string& folder, const std::string& path) {
  fs::create_directories(folder);
  const std::string real = folder + "/real";
  switch (c.shape) {
    case Shape::Plain: ASSERT_TRUE(replaceFileAtomically(path, kContent, c.mode)); break;
    case Shape::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0); break;
    case Shape::Directory: ASSERT_EQ(::mkdir(path.c_str(), c.mode), 0); break;
    case Shape::Link:
      ASSERT_TRUE(replaceFileAtomically(real, kContent, c.mode));
      fs::create_symlink(real, path);
      break;
    case Shape::LinkOut: {
      const std::string shared = folderOf(folder) + "/shared";
      fs::create_directories(shared);
      ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
      ASSERT_TRUE(replaceFileAtomically(shared + "/real", kContent, c.mode));
      fs::create_symlink(shared + "/real", path);
      break;
    }
  }
  if (c.group != kKeep) {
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

TEST(FileTrust, OwnFilesAreReadOnlyWhenNoOtherUserCouldHavePutOrChangedThem) {
  const bool root = ::geteuid() == 0;
  for (const auto& c : kCases) {
    if ((c.othersFile || c.othersFolder || c.group != kKeep) && !root) continue;
    for (const Kind kind : {Kind::Settings, Kind::ProtectionKey, Kind::PinFile}) {
      TempDir dir;
      const std::string folder = dir.path + "/Velquor";
      const char* file = kind == Kind::Settings ? "signer.json" : kind == Kind::ProtectionKey ? "signer.key" : "pin";
      const char* want = kind == Kind::Settings ? c.settings : kind == Kind::ProtectionKey ? c.key : c.pin;
      const std::string path = folder + "/" + file;
      SCOPED_TRACE(std::string(c.name) + ", " + file);
      make(c, folder, path);
      const auto got = readWithin([&]() -> Result<std::string> {
        if (kind == Kind::Settings) return PosixFileSystem().readOwnFile(path);
        if (kind == Kind::PinFile) return readPrivateFile(path);
        // The key is read to unprotect a value; what it holds is not asked.
        auto r = FileKeySecrets(folder).unprotect("protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        if (!r && r.error().is(kUntrusted)) return r;
        return kContent;
      });
      if (*want == '\0') {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, kContent);
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(kUntrusted)) << got.error().message();
        EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
        // The refusal says what to do.
        const auto& m = got.error().message();
        EXPECT_TRUE(m.find("chmod") != std::string::npos || m.find("must be") != std::string::npos ||
                    m.find("not a plain file") != std::string::npos)
            << m;
      }
      ::chmod(folder.c_str(), 0700);
      ::chmod(dir.path.c_str(), 0700);
    }
  }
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
