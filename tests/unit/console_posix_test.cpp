/*
 * Checks that streamIsJournal accepts a descriptor only when the text names the device and inode
 * of the very file it is open on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "platform/posix/posix_util.hpp"
#include "platform/posix/system_posix.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

using testing::TempDir;

TEST(PosixConsole, OutputIsTheJournalOnlyWhenJournalStreamNamesThatVeryFile) {
  TempDir dir;
  const std::string out = dir.path + "/out", other = dir.path + "/other";
  ASSERT_TRUE(replaceFileAtomically(out, "", 0600));
  // Both files exist at once in one folder, so they differ in their inode.
  ASSERT_TRUE(replaceFileAtomically(other, "", 0600));
  const Fd fd(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto id = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  EXPECT_TRUE(streamIsJournal(id(out).c_str(), fd.get()));
  // Output handed on to a file or pipe of its own keeps plain lines.
  for (const std::string& stream : {id(other), std::string(""), std::string("1:"), id(out) + "x", std::string("x:y")})
    EXPECT_FALSE(streamIsJournal(stream.c_str(), fd.get())) << stream;
  // A null pointer is what getenv gives when a variable is not set.
  EXPECT_FALSE(streamIsJournal(nullptr, fd.get()));
}

}  // namespace
}  // namespace velquor::posix
