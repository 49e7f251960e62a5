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

TEST(PercentEncodeSegment, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncodeSegment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percentEncodeSegment("a/b c?d%"), "a%2Fb%20c%3Fd%25");
  EXPECT_EQ(percentEncodeSegment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace velquor::text
