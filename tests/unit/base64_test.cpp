/*
 * Checks the encoder and the decoders against fixed text: one table is run in both directions,
 * then strict decoding is set against the loose one on text with blanks.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace velquor::base64 {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, want] : cases) {
    const Bytes b(in.begin(), in.end());
    EXPECT_EQ(encode(b), want);
    EXPECT_EQ(decode(want), b);
  }
}

TEST(Base64, DecodeIsStrictButSkipsLineBreaks) {
  EXPECT_EQ(decode("Zm9v\r\nYg=="), (Bytes{'f', 'o', 'o', 'b'}));
  // Missing padding, the URL-safe alphabet and text after padding are each refused.
  const char* bad[] = {"Zm9vYg", "Zm9vYg=", "Zm9v Yg==", "-_8=", "Zg==Zg==", "Z===", "Zm9=v"};
  for (const char* b : bad) EXPECT_FALSE(decode(b)) << b;
  EXPECT_TRUE(decodeLoose("Zm9v Yg==\t"));
}

}  // namespace
}  // namespace velquor::base64
