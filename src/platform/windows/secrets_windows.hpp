#pragma once
// The access key at rest on Windows.
#include <string>
#include <string_view>

#include "platform/system.hpp"
#include "platform/windows/system_library.hpp"

namespace velquor::windows {

// DPAPI for the current user, no UI, in a prefixed text form.
class DpapiSecrets final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view secret) override;
  bool isProtected(std::string_view stored) override;
  Result<std::string> unprotect(std::string_view stored) override;

  static constexpr std::string_view kPrefix = "dpapi:v1:";

 private:
  SystemLibrary crypt32_{L"crypt32.dll"};
};

}  // namespace velquor::windows
