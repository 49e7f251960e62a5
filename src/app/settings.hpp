#pragma once
// The remembered workspace address and access key.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/system.hpp"

namespace velquor::app {

struct config {
  std::string Server;
  std::string Token;
};

std::string configPath(const std::optional<std::string>& configDir, char separator);

// Never fails: whatever goes wrong gives empty values.
config loadConfig(FileReader& files, SecretProtector& secrets, const std::string& path);

Status saveConfig(const std::string& path, const std::string& server, const std::string& token, FileSystem& files,
                  SecretProtector& secrets);

// The file's text for an address and an already protected key.
std::string settingsText(const std::string& server, const std::string& storedToken);

}  // namespace velquor::app
