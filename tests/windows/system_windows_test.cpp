// The Windows platform seams under Wine: files, the environment, system
// libraries and the system's messages (Wine has none for most codes: the
// fallback form is asserted).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/system_library.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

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

TEST(SystemLibrary, AMissingLibraryOrFunctionIsNamed) {
  SystemLibrary crypt32(L"crypt32.dll");
  auto missing = crypt32.function<void()>("NoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("crypt32.dll: NoSuchFunction: ")) << missing.error().message();
  EXPECT_EQ(missing.error().code(), ERROR_PROC_NOT_FOUND);
  SystemLibrary none(L"velquor-no-such.dll");
  auto absent = none.function<void()>("F");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message().starts_with("velquor-no-such.dll: ")) << absent.error().message();
  EXPECT_NE(absent.error().code(), 0);
}

TEST(SystemMessage, TheSystemsTextOrTheFallback) {
  // Wine has no text for the crypto codes: the fallback form shows.
  EXPECT_EQ(systemMessage(0x80090016), "winapi error #2148073494");
  const auto notFound = systemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(notFound.empty());
  EXPECT_NE(notFound.back(), '\n');
  EXPECT_EQ(utf8(wide("\xC3\x84rger \xE2\x86\x92")), "\xC3\x84rger \xE2\x86\x92");
  const auto status = statusError("BCryptGenRandom", static_cast<LONG>(0xC0000023));
  EXPECT_EQ(status.message(), "BCryptGenRandom: 0xc0000023");
  EXPECT_EQ(status.code(), 0xC0000023);
}

}  // namespace
}  // namespace velquor::windows
