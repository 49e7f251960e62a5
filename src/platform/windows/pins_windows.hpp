#pragma once
// A store key's PIN for a run with nobody at the desk (a service): the file
// that VELQUOR_SIGNER_PIN_FILE names, open to this account alone, else the
// generic credential velquor-signer.pin of this account's Credential
// Manager (cmdkey /generic:velquor-signer.pin /user:pin /pass). The PINs a
// token refused are remembered in %LOCALAPPDATA%\Velquor\pin-refusals: the
// token and the source's identity, never the PIN. advapi32 is a KnownDLL,
// so its calls are imported.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keys/store.hpp"
#include "platform/system.hpp"

namespace velquor::windows {

class WindowsPins final : public keys::StorePins {
 public:
  WindowsPins(Environment& env, FileSystem& files);

  Result<std::optional<keys::UnattendedPin>> loginPin() override;
  Result<bool> refused(const std::string& token, const std::string& identity) override;
  Status remember(const std::string& token, const std::string& identity) override;

 private:
  Result<std::optional<keys::UnattendedPin>> fromCredential();
  Result<keys::UnattendedPin> fromFile(const std::string& path);
  Result<std::vector<std::pair<std::string, std::string>>> load();

  FileSystem& files_;
  std::optional<std::string> pinFile_;
  std::optional<std::string> record_;
  std::vector<std::pair<std::string, std::string>> thisRun_;
};

// Who besides this user (and the system itself) may read a file with this
// access list, in words; none when no one. A missing list lets everyone in.
std::optional<std::string> readableByOthers(const ACL* dacl, PSID user);

}  // namespace velquor::windows
