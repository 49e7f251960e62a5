// The Windows platform seams under Wine: files, the environment, system
// libraries and the system's messages (Wine has none for most codes: the
// fallback form is asserted).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "platform/windows/service_windows.hpp"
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

// Each copy a process holds of its variables: its own block, and the C
// runtime's two arrays.
int copiesOf(const std::wstring& value) {
  int n = 0;
  for (wchar_t** e = _wenviron; e && *e; ++e) n += std::wstring_view(*e).find(value) != std::wstring_view::npos;
  const std::string narrow = utf8(value);
  for (char** e = _environ; e && *e; ++e) n += std::string_view(*e).find(narrow) != std::string_view::npos;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* v = block; v && *v; v += std::wcslen(v) + 1)
    n += std::wstring_view(v).find(value) != std::wstring_view::npos;
  ::FreeEnvironmentStringsW(block);
  return n;
}

TEST(WinEnvironment, AForgottenVariableLeavesNoCopyInTheProcessOrTheCRuntime) {
  const std::wstring value = L"a-key-nobody-may-read-0123";
  ASSERT_EQ(_wputenv_s(L"VELQUOR_TEST_SECRET", value.c_str()), 0);
  (void)std::getenv("PATH");  // the narrow array made, as a library's getenv makes it
  ASSERT_GE(copiesOf(value), 2);
  WinEnvironment env;
  env.forget("velquor_test_secret");  // any case, as Windows reads names
  EXPECT_EQ(copiesOf(value), 0);
  EXPECT_EQ(env.get("VELQUOR_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(_wgetenv(L"VELQUOR_TEST_SECRET"), nullptr);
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

TEST(EventText, ALineFitsOneEventAndHoldsNoInsertion) {
  EXPECT_EQ(eventText("ERROR plain\r\n"), L"ERROR plain");
  // 100% stays; what Event Viewer would expand does not.
  EXPECT_EQ(eventText("100% of %1 and %%1, %"), L"100% of \uFF051 and \uFF05\uFF051, %");

  // A workspace's body of 1 MiB: cut to the limit, with the mark, and no
  // half of a character left before it.
  const std::string body(1 << 20, 'x');
  const auto cut = eventText("ERROR " + body);
  EXPECT_EQ(cut.size(), kEventLimit);
  EXPECT_NE(cut.find(L"[cut: the line held 1048582 characters; an event holds at most 31839]"), std::wstring::npos);
  for (std::size_t pad = 0; pad < 4; ++pad) {  // a 4-byte character (two UTF-16 units) across the cut
    std::string line(kEventLimit - 80 + pad, 'y');
    for (int i = 0; i < 100; ++i) line += "\xF0\x9F\x94\x92";
    const auto w = eventText(line);
    ASSERT_LE(w.size(), kEventLimit);
    const auto mark = w.find(L" \u2026 [cut:");
    ASSERT_NE(mark, std::wstring::npos);
    EXPECT_FALSE(w[mark - 1] >= 0xD800 && w[mark - 1] <= 0xDBFF) << pad;
  }
  EXPECT_EQ(eventText(std::string(kEventLimit, 'z')).size(), kEventLimit);  // just fits: whole
  EXPECT_EQ(eventText(std::string(kEventLimit, 'z')).find(L"[cut"), std::wstring::npos);
}

}  // namespace
}  // namespace velquor::windows
