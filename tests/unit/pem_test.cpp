#include "core/pem.hpp"

#include <gtest/gtest.h>

namespace velquor::pem {
namespace {

TEST(FirstBlock, FindsTheFirstWellFormedBlock) {
  const std::string text =
      "Explanatory text\n"
      "-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n"   // bad base64: passed over
      "-----BEGIN MISMATCH-----\nAAAA\n-----END OTHER-----\n"  // END names another label
      "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nZm9v\r\nYg==\n-----END THING-----\n"
      "-----BEGIN SECOND-----\nAAAA\n-----END SECOND-----\n";
  const auto b = firstBlock(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->label, "THING");
  EXPECT_EQ(b->bytes, (der::Bytes{'f', 'o', 'o', 'b'}));
}

TEST(FirstBlock, AnUnendedBlockIsPassedOverFromItsFirstLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"-----BEGIN A-----\n-----BEGIN B-----\nZm9v\n-----END B-----\n", "B"},
      {"-----BEGIN a:b-----\n-----BEGIN a:b-----\n-----BEGIN X-----\nZm9v\n-----END X-----", "X"},
      {"-----BEGIN X-----\nAAAA\n-----BEGIN X-----\nZm9v\n-----END X-----\n", "X"},
      {"-----BEGIN X-----\nZm9v\n-----END X-----junk\n-----END X-----\n", nullptr},
  };
  for (const auto& [text, label] : cases) {
    const auto b = firstBlock(text);
    if (!label) {
      EXPECT_FALSE(b) << text;
      continue;
    }
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b->label, label);
    EXPECT_EQ(b->bytes, (der::Bytes{'f', 'o', 'o'})) << text;
  }
}

TEST(FirstBlock, NothingWithoutABlock) {
  EXPECT_FALSE(firstBlock(""));
  EXPECT_FALSE(firstBlock(std::string("\x30\x82\x01\x00", 4)));
  EXPECT_FALSE(firstBlock("-----BEGIN X-----\nAAAA\n"));
}

}  // namespace
}  // namespace velquor::pem
