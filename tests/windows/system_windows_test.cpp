// The Windows platform seams under Wine: DPAPI, files, the environment.
// What Wine cannot show stays with the fakes: that another user cannot read
// a DPAPI blob (Wine's blobs open in any prefix), and the system's message
// texts (Wine has none for most codes; the fallback form is asserted).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

TEST(DpapiSecrets, RoundTripsAndRefusesATamperedBlob) {
  DpapiSecrets secrets;
  auto sealed = secrets.protect("the access key \xE2\x86\x92 42");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(secrets.isProtected(*sealed));
  EXPECT_EQ(sealed->find("access"), std::string::npos);
  auto plain = secrets.unprotect(*sealed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "the access key \xE2\x86\x92 42");

  std::string tampered = *sealed;
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secrets.unprotect(tampered));
  EXPECT_FALSE(secrets.unprotect("dpapi:v1:not base64!"));
  EXPECT_FALSE(secrets.isProtected("plain text"));
}

TEST(WinFileSystem, ReplacesWholeFilesAndNamesThePathInErrors) {
  WinFileSystem fs;
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  const std::string dir = utf8(tmp) + "velquor-fs-test\\a\\b";
  ASSERT_TRUE(fs.createDirs(dir, 0700));
  ASSERT_TRUE(fs.createDirs(dir, 0700));  // already there
  const std::string file = dir + "\\signer.json";
  ASSERT_TRUE(fs.replaceFile(file, "first", 0600));
  ASSERT_TRUE(fs.replaceFile(file, "second, longer", 0600));
  auto text = fs.readFile(file);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "second, longer");

  auto missing = fs.readFile(dir + "\\missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir + "\\missing.pem: ")) << missing.error().message();
  EXPECT_EQ(missing.error().code(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs.createDirs(file, 0700));  // a file is in the way
}

TEST(WinEnvironment, ReadsUtf8AndTellsUnsetFromEmpty) {
  WinEnvironment env;
  ::SetEnvironmentVariableW(L"VELQUOR_TEST_VALUE", L"\u00C4rger");
  EXPECT_EQ(env.get("VELQUOR_TEST_VALUE"), "\xC3\x84rger");
  ::SetEnvironmentVariableW(L"VELQUOR_TEST_VALUE", nullptr);
  EXPECT_EQ(env.get("VELQUOR_TEST_VALUE"), std::nullopt);
  ::SetEnvironmentVariableW(L"AppData", L"");
  EXPECT_EQ(configDir(env), std::nullopt);
  ::SetEnvironmentVariableW(L"AppData", L"C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(configDir(env), "C:\\Users\\u\\AppData\\Roaming");
}

}  // namespace
}  // namespace velquor::windows
