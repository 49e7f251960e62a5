#include "app/address.hpp"

#include <gtest/gtest.h>

namespace velquor::app {
namespace {

TEST(AddressAllowed, HttpsAnywhereHttpOnlyOnThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://acme.velquor.com", true},
      {"HTTPS://Acme.Velquor.com/path?q#f", true},
      {"https:", true},
      {"https://", true},
      {"https:acme", true},
      {"https://user:pw@host:8443", true},
      {"http://localhost", true},
      {"http://localhost:8080/x", true},
      {"http://127.0.0.1:9", true},
      {"http://ws.localhost", true},
      {"http://.localhost", true},
      {"HTTP://localhost", true},
      {"http://user@localhost:1", true},
      {"http://LOCALHOST", false},
      {"http://[::1]:8080", false},
      {"http://localhost.evil.com", false},
      {"http://localhostx", false},
      {"http://127.0.0.2", false},
      {"http://10.0.0.1", false},
      {"http://localhost:port", false},
      {"ftp://localhost", false},
      {"acme.velquor.com", false},
      {"localhost:8080", false},
      {"", false},
      {"://x", false},
      {"https://a b", false},
      {"https://host\n", false},
      {"https://[::1", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(addressAllowed(address), want) << address;
}

}  // namespace
}  // namespace velquor::app
