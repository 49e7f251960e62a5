/*
 * Checks addressAllowed against a table of addresses and the verdict wanted for each. An https
 * address passes with a remote host, while http passes only for names of this machine. The rest of
 * the table fixes the edges: letter case, ports, malformed text and percent escapes.
 */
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
      // Escapes: well formed everywhere, and none of an ASCII byte in a host.
      {"https://acme.velquor.com/a%20b?q=%C3%A9#%2F", true},
      {"https://caf%C3%A9.example", true},
      {"https://[fe80::1%25eth0]:8443", true},
      {"https://acme.velquor.com/%zz", false},
      {"https://acme.velquor.com/%4", false},
      {"https://acme.velquor.com?q=%", false},
      {"https://acme.velquor.com#%g0", false},
      {"https://us%er@acme.velquor.com", false},
      {"http://localhos%74:8080", false},
      {"http://evil.example%2f.localhost", false},
      {"https://evil%2Eexample", false},
      {"https://acme%25.example", false},
      {"http://127.0.0.1:035267", true},
  };
  // The address is printed with a failure, since the rows share one line of code.
  for (const auto& [address, want] : cases) EXPECT_EQ(addressAllowed(address), want) << address;
}

}  // namespace
}  // namespace velquor::app
