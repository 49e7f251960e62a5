#include "service/http_policy.hpp"

#include <gtest/gtest.h>

namespace velquor::http {
namespace {

TEST(HttpPolicy, LoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopbackAddress(ip));
  for (const char* ip : {"10.0.0.1", "::2", "", "128.0.0.1", "::ffff:10.0.0.1"}) EXPECT_FALSE(loopbackAddress(ip));
}

}  // namespace
}  // namespace velquor::http
