#include "core/json_write.hpp"

#include <gtest/gtest.h>

namespace velquor::json {
namespace {

TEST(QuoteString, EscapesAsThisProgramWritesJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},         {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"}, {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"x\xFFy", R"("x\ufffdy")"},         {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteString(in), want);
  EXPECT_EQ(singleMember("signature", "AA=="), R"({"signature":"AA=="})");
}

}  // namespace
}  // namespace velquor::json
