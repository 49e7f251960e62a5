/*
 * Keeps the server address and token between runs in a small JSON file. Loading matches the names,
 * then unprotects the token; saving protects the token first, so settingsText never sees the plain
 * one. On loading, an error other than kUntrusted ends in empty values, while saving returns the
 * first error it meets.
 */
#include "app/settings.hpp"

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/text.hpp"

namespace velquor::app {
namespace {

std::string parentOf(const std::string& path) {
#ifdef _WIN32
  // Either slash separates on Windows, so the last of both kinds is the cut: "C:\a/b" gives
  // "C:\a".
  const auto cut = path.find_last_of("/\\");
#else
  const auto cut = path.find_last_of('/');
#endif
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string configPath(const std::optional<std::string>& configDir, char separator) {
  if (!configDir || configDir->empty()) return "velquor-signer.json";
  return *configDir + separator + "Velquor" + separator + "signer.json";
}

std::string settingsText(const std::string& server, const std::string& storedToken) {
  return "{\n  \"server\": " + json::quoteString(server) + ",\n  \"token\": " + json::quoteString(storedToken) + "\n}";
}

Result<config> loadConfig(FileSystem& files, SecretProtector& secrets, const std::string& path) {
  config c;
  auto text = files.readOwnFile(path);
  if (!text) {
    if (text.error().is(kUntrusted)) return fail(text.error());
    return c;
  }
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::ordered_json::exception&) {
    return c;
  }
  if (!doc.is_object()) return c;
  for (const auto& [name, value] : doc.items()) {
    // Names match in any case. With both "server" and "Server" present, the later string wins,
    // since ordered_json keeps the file's order.
    std::string config::*field = text::equalFold(name, "server")  ? &config::Server
                                 : text::equalFold(name, "token") ? &config::Token
                                                                  : nullptr;
    if (!field) continue;
    if (value.is_string()) c.*field = value.get<std::string>();  // anything else leaves it as it is
  }
  // A token that isProtected does not recognise is used as it was read.
  if (!c.Token.empty() && secrets.isProtected(c.Token)) {
    auto plain = secrets.unprotect(c.Token);
    if (!plain && plain.error().is(kUntrusted)) return fail(plain.error());
    // A token that cannot be unprotected is dropped, but the server address read beside it stays.
    c.Token = plain ? std::move(*plain) : std::string();
  }
  return c;
}

Status saveConfig(const std::string& path, const std::string& server, std::string_view token, FileSystem& files,
                  SecretProtector& secrets) {
  if (const auto dir = parentOf(path); !dir.empty())
    if (auto made = files.createDirs(dir, 0700); !made) return made;
  std::string stored;
  // An empty token is stored as an empty string without calling protect, and loadConfig likewise
  // skips unprotect for it.
  if (!token.empty()) {
    auto p = secrets.protect(token);
    if (!p) return fail(p.error());
    stored = std::move(*p);
  }
  return files.replaceFile(path, settingsText(server, stored), 0600);
}

}  // namespace velquor::app
