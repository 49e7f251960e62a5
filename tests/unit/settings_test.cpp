/*
 * Tests where the signer settings live and how they are written and read back, using in-memory
 * fakes for files and secrets. Saving creates the parent directory, seals the token and writes
 * JSON; loading reverses this and turns unusable content into empty fields instead of an error.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include "support/fakes.hpp"

namespace velquor::app {
namespace {

TEST(ConfigPath, UnderTheConfigDirectoryOrTheCurrentOne) {
  EXPECT_EQ(configPath(std::string("/home/u/.config"), '/'), "/home/u/.config/Velquor/signer.json");
  EXPECT_EQ(configPath(std::string("C:\\Users\\u\\AppData\\Roaming"), '\\'),
            "C:\\Users\\u\\AppData\\Roaming\\Velquor\\signer.json");
  // An unset directory and an empty one give the same relative name, with no leading separator.
  EXPECT_EQ(configPath(std::nullopt, '/'), "velquor-signer.json");
  EXPECT_EQ(configPath(std::string(), '/'), "velquor-signer.json");
}

TEST(SaveConfig, WritesTheExactFormWithTheKeyProtected) {
  testing::FakeFileSystem fs;
  testing::FakeSecrets secrets;
  ASSERT_TRUE(saveConfig("/c/Velquor/signer.json", "https://a<&>", "key", fs, secrets));
  EXPECT_EQ(fs.dirs.at("/c/Velquor"), 0700u);
  const auto& f = fs.files.at("/c/Velquor/signer.json");
  EXPECT_EQ(f.mode, 0600u);
  EXPECT_EQ(f.data, "{\n  \"server\": \"https://a\\u003c\\u0026\\u003e\",\n  \"token\": \"sealed:yek\"\n}");
  ASSERT_TRUE(saveConfig("/c/Velquor/signer.json", "", "", fs, secrets));
  EXPECT_EQ(fs.files.at("/c/Velquor/signer.json").data, "{\n  \"server\": \"\",\n  \"token\": \"\"\n}");

  secrets.failProtect = true;
  // The error from protect must come through with its text unchanged.
  EXPECT_EQ(saveConfig("/c/Velquor/signer.json", "x", "key", fs, secrets).error().message(),
            "protection is unavailable");
  fs.failDirs = true;
  EXPECT_FALSE(saveConfig("/c/Velquor/signer.json", "x", "", fs, secrets));
}

TEST(LoadConfig, ToleratesWhateverTheFileHolds) {
  struct Case {
    std::string text;
    std::string server, token;
  };
  // Keys match in any letter case, and an unsealed token is taken as it is. Each field fails
  // alone: a numeric server still leaves token "t", and a token that cannot be unsealed still
  // leaves server "s".
  const Case cases[] = {
      {"{\"server\":\"https://a\",\"token\":\"sealed:cba\"}", "https://a", "abc"},
      {"{\"SERVER\":\"https://a\",\"Token\":\"plain\"}", "https://a", "plain"},
      {"{\"server\":42,\"token\":\"t\"}", "", "t"},
      {"{\"server\":\"s\",\"token\":\"sealed:broken\"}", "s", ""},
      {"not json", "", ""},
      {"[\"server\"]", "", ""},
      {"", "", ""},
  };
  testing::FakeSecrets secrets;
  for (const auto& c : cases) {
    testing::FakeFileSystem fs;
    fs.files["p"] = {c.text, 0600};
    const auto got = loadConfig(fs, secrets, "p");
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->Server, c.server) << c.text;
    EXPECT_EQ(got->Token, c.token) << c.text;
  }
  testing::FakeFileSystem empty;
  // A file that does not exist also loads as empty settings.
  EXPECT_EQ(loadConfig(empty, secrets, "absent")->Server, "");
}

}  // namespace
}  // namespace velquor::app
