#pragma once
// Files with the access list a test means, made through the system's own
// ACL calls: a PIN file open to this account alone, or to others too.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/win_error.hpp"

namespace velquor::windows::testing {

inline std::vector<std::uint8_t> wellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

inline std::vector<std::uint8_t> thisUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<std::uint8_t> buf(512);
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

struct Entry {
  bool allow;
  std::vector<std::uint8_t> sid;
  ACCESS_MASK mask;
  BYTE flags = 0;
};

inline std::vector<std::uint8_t> acl(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> buf(1024);
  auto* list = reinterpret_cast<ACL*>(buf.data());
  EXPECT_TRUE(::InitializeAcl(list, static_cast<DWORD>(buf.size()), ACL_REVISION));
  for (const auto& e : entries) {
    PSID sid = const_cast<std::uint8_t*>(e.sid.data());
    const BOOL ok = e.allow ? ::AddAccessAllowedAceEx(list, ACL_REVISION, e.flags, e.mask, sid)
                            : ::AddAccessDeniedAceEx(list, ACL_REVISION, e.flags, e.mask, sid);
    EXPECT_TRUE(ok);
  }
  return buf;
}

// A new file at path (any old one removed) with exactly these entries in
// its access list, holding data.
inline void writeWithAcl(const std::string& path, const std::vector<Entry>& entries, std::string_view data) {
  ::DeleteFileW(wide(path).c_str());
  auto list = acl(entries);
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(list.data()), FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE f = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ::CloseHandle(f);
}

}  // namespace velquor::windows::testing
