#include "core/text.hpp"

#include <gtest/gtest.h>

namespace velquor::text {
namespace {

TEST(Quote, EscapesLikeAGoQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // printable beyond ASCII stays
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},           // no-break space is escaped
      {"bad\xFFutf8", "\"bad\\xffutf8\""},           // an invalid byte
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // an emoji is printable
      {"\xEF\xBB\xBF", "\"\\ufeff\""},               // BOM is a format character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("x\xFF "), "x\xFF");  // an invalid byte is not white space
}

TEST(ToLower, MapsEveryScriptOneCodePointAtATime) {
  const std::pair<const char*, const char*> cases[] = {
      {"KESTREL Ltd", "kestrel ltd"},
      {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},               // Ä, Ö
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},         // Ā ā Ă: every other one
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ: simple σ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},         // МИР
      {"\xC4\xB0", "i"},                                     // İ: the simple mapping
      {"\xE1\xBA\x9E", "\xC3\x9F"},                          // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},             // Deseret, outside the BMP
      {"\xFF\xC3", "\xFF\xC3"},                              // not UTF-8: unchanged
      {"\xC3\x9F\xE2\x84\xAA", "\xC3\x9Fk"},                // ß stays, the Kelvin sign is k
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toLower(in), want) << in;
}

TEST(PercentEncodeSegment, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncodeSegment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percentEncodeSegment("a/b c?d%"), "a%2Fb%20c%3Fd%25");
  EXPECT_EQ(percentEncodeSegment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace velquor::text
