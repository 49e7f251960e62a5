#pragma once
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace velquor::posix {

// AES-256-GCM under a random per-user key kept in a 0600 file inside a 0700
// folder of the user's data directory (not beside the settings file).
class FileKeySecrets final : public SecretProtector {
 public:
  // keyDir: the folder for the key file; nothing when no data directory exists.
  explicit FileKeySecrets(std::optional<std::string> keyDir) : dir_(std::move(keyDir)) {}
  Result<std::string> protect(std::string_view secret) override;
  bool isProtected(std::string_view stored) override;
  Result<std::string> unprotect(std::string_view stored) override;

  static constexpr std::string_view kPrefix = "protected:v1:";

 private:
  Result<der::Bytes> key(bool create);
  std::optional<std::string> dir_;
};

}  // namespace velquor::posix
