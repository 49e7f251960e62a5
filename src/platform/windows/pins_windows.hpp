#pragma once
// A store key's PIN for a run with nobody at the desk (a service): the file
// that VELQUOR_SIGNER_PIN_FILE names, open to this account alone, else the
// generic credential velquor-signer.pin of this account's Credential
// Manager (cmdkey /generic:velquor-signer.pin /user:pin /pass). What a
// token did with such a PIN is the PIN policy's, recorded in
// %LOCALAPPDATA%\Velquor\pin-refusals. advapi32 is a KnownDLL, so its calls
// are imported.
#include <windows.h>

#include <optional>
#include <string>

#include "core/wipe.hpp"
#include "keys/pin_policy.hpp"
#include "platform/system.hpp"

namespace velquor::windows {

// A PIN given for a run with nobody at the desk: the Credential Manager's
// or a file's.
struct UnattendedPin {
  SecretText pin;           // UTF-8
  keys::PinSource source;  // the file's path, or "the credential velquor-signer.pin"
};

// Where a store key's PIN comes from when nobody can type it.
class StorePins {
 public:
  virtual ~StorePins() = default;
  // None: the provider asks in its own dialogue, as without this.
  virtual Result<std::optional<UnattendedPin>> loginPin() = 0;
  // A PIN the key is given again before every signature (a key that asks
  // for it at each one); none: nothing more than the login's.
  virtual Result<std::optional<UnattendedPin>> signPin() = 0;
};

class WindowsPins final : public StorePins {
 public:
  explicit WindowsPins(Environment& env);

  Result<std::optional<UnattendedPin>> loginPin() override;
  Result<std::optional<UnattendedPin>> signPin() override;

 private:
  // The file when one is named, else the credential.
  Result<std::optional<UnattendedPin>> fileOrCredential(const std::optional<std::string>& file,
                                                        const wchar_t* credential);
  Result<std::optional<UnattendedPin>> fromCredential(const wchar_t* name);
  Result<UnattendedPin> fromFile(const std::string& path);

  std::optional<std::string> pinFile_, signPinFile_;
};

// The record of what tokens did with such PINs, in the user's local
// application data; none without LOCALAPPDATA (kept for the run only).
std::optional<std::string> pinRecordPath(Environment& env);

// Why a PIN file with this owner and access list is not this user's alone,
// in words with the icacls line that mends it; none when it is. As on
// POSIX: owned by this user (or Administrators or the system, as Windows
// sets it), and no other account but the system itself may read it, write
// it, change its access list or its owner, or delete it. A missing list
// lets everyone in.
std::optional<std::string> notThisUsersAlone(const std::string& path, PSID owner, const ACL* dacl, PSID user);

}  // namespace velquor::windows
