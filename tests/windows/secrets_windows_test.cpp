// The access key at rest on Windows, through the system's DPAPI, under
// Wine. What Wine cannot show: that another user cannot read a blob (Wine's
// blobs open in any prefix).
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/secrets_windows.hpp"

namespace velquor::windows {
namespace {

TEST(DpapiSecrets, RoundTripsAndRefusesATamperedBlob) {
  DpapiSecrets secrets;
  auto sealed = secrets.protect("the access key \xE2\x86\x92 42");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(secrets.isProtected(*sealed));
  EXPECT_EQ(sealed->find("access"), std::string::npos);
  auto plain = secrets.unprotect(*sealed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "the access key \xE2\x86\x92 42");

  std::string tampered = *sealed;
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secrets.unprotect(tampered));
  EXPECT_FALSE(secrets.unprotect("dpapi:v1:not base64!"));
  EXPECT_FALSE(secrets.isProtected("plain text"));
}

}  // namespace
}  // namespace velquor::windows
