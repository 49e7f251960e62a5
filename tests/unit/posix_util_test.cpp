/*
 * Runs the POSIX file helpers against the real file system, each test inside its own TempDir.
 * Successful writes are judged by contents, modes and directory entry counts, while provoked
 * failures are judged by the returned error's text and errno code.
 */
#include "platform/posix/posix_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/system_posix.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::TempDir;

TEST(PosixFiles, ReplaceIsWholeAndPrivateAndLeavesNoTemporaryFiles) {
  TempDir dir;
  const std::string folder = dir.path + "/a/b", file = folder + "/signer.json";
  ASSERT_TRUE(makeDirs(folder, 0700));
  EXPECT_EQ(fileMode(dir.path + "/a"), 0700u);
  EXPECT_EQ(fileMode(folder), 0700u);
  ASSERT_TRUE(replaceFileAtomically(file, "old", 0600));
  ASSERT_TRUE(replaceFileAtomically(file, "new", 0600));
  EXPECT_EQ(*readWholeFile(file), "new");
  EXPECT_EQ(fileMode(file), 0600u);
  // Only signer.json may remain after two writes; a temporary file left beside it would make this
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A failed replacement keeps the old file whole.
  const std::string blocked = folder + "/dir";
  // POSIX rename refuses to put a regular file over a directory, so the replacement fails at that
  // step.
  fs::create_directory(blocked);
  fs::create_directory(blocked + "/inside");
  const auto r = replaceFileAtomically(blocked, "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename " + blocked + ": ")) << r.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(PosixFiles, ErrorsNameTheOperationThePathAndKeepErrno) {
  TempDir dir;
  auto missing = readWholeFile(dir.path + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.path + "/none: No such file or directory");
  EXPECT_EQ(missing.error().code(), ENOENT);
  // A directory can be opened read-only, so the failure comes from the read and the message names
  // that operation.
  auto isDir = readWholeFile(dir.path);
  ASSERT_FALSE(isDir);
  EXPECT_TRUE(isDir.error().message().starts_with("read " + dir.path + ": "));
  const std::string huge = dir.path + "/huge";
  ASSERT_TRUE(replaceFileAtomically(huge, "", 0600));
  // Extends the empty file to one byte over the limit without writing that much data.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxFileBytes) + 1), 0);
  auto endless = readWholeFile(huge);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "read " + huge + ": File too large");
  // Missing parents are an error, not created, so makeDirs has to come first.
  EXPECT_FALSE(replaceFileAtomically(dir.path + "/no/such/dir/f", "x", 0600));
  ASSERT_TRUE(replaceFileAtomically(dir.path + "/plain", "x", 0600));
  EXPECT_FALSE(makeDirs(dir.path + "/plain/sub", 0700));
}

}  // namespace
}  // namespace velquor::posix
