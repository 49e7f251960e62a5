#pragma once
// The remembered workspace address and access key.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/system.hpp"

namespace velquor::app {

struct config {
  std::string Server;
  std::string Token;
};

std::string configPath(const std::optional<std::string>& configDir, char separator);

// Whatever goes wrong gives empty values, but for a file, folder or
// protection key that another user could have planted or changed: that
// fails with kUntrusted, and nothing of it is used (the caller goes on as
// with none, and writes nothing there).
Result<config> loadConfig(FileSystem& files, SecretProtector& secrets, const std::string& path);

Status saveConfig(const std::string& path, const std::string& server, std::string_view token, FileSystem& files,
                  SecretProtector& secrets);

// The file's text for an address and an already protected key.
std::string settingsText(const std::string& server, const std::string& storedToken);

}  // namespace velquor::app
