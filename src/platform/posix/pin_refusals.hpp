#pragma once
// The unattended PINs a token refused, remembered across runs so that a
// restart (by hand or by the service manager) never sends the same wrong PIN
// again. An answer is known by what it holds, not by where it came from:
// systemd writes a credential anew at every start, a script may copy a file
// at every boot, and the same wrong PIN must not go out again either way.
// What is kept is the token's identity and a keyed digest of the PIN
// (HMAC-SHA-256 under a random key of the user's own, beside the record),
// never the PIN or an unkeyed hash that a list of likely PINs would undo.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/wipe.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

class PinRefusals {
 public:
  // Holds the record for one instance of the program at a time, from the
  // look at the record through the login to the refusal written, so that two
  // started together cannot both spend a try on the same wrong PIN.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(Fd fd) : fd_(std::move(fd)) {}

   private:
    Fd fd_;  // flock'd; closing it lets go
  };

  // The most lines kept: one per token and answer, the oldest dropped.
  static constexpr std::size_t kMaxEntries = 64;

  // path: the file that keeps them (in the program's data folder), its key
  // in PATH.key and its lock in PATH.lock; without one they are kept for
  // this run only, under a key of this run's own.
  explicit PinRefusals(std::optional<std::string> path) : path_(std::move(path)) {}

  // Waits until no other instance holds the record. A folder for it that
  // cannot be made (read-only) leaves the refusals to this run.
  Result<Lock> lock();
  // The keyed digest an answer is known by (hex). Makes the key at first use.
  Result<std::string> answer(std::string_view pin);
  // Whether this token refused this answer; fails when the record cannot be
  // believed (another user's), since then nothing may be sent.
  Result<bool> refused(const std::string& token, const std::string& answer);
  // Remembered for this run whatever happens; the error says why it could
  // not be kept for the next.
  Status remember(const std::string& token, const std::string& answer);

  // The token that took this answer first (its identity), so that another
  // token showing the same certificate is never sent it; nothing when none
  // has yet.
  Result<std::optional<std::string>> holder(const std::string& answer);
  // This token took the answer: it holds it from now on, in place of any
  // other (a person's login at the console moves it so).
  Status hold(const std::string& token, const std::string& answer);

 private:
  struct Entry {
    std::string token;   // hex of the token's identity
    std::string answer;  // the keyed digest, hex
    bool held = false;   // the token took it, rather than refused it
    bool operator==(const Entry&) const = default;
  };
  Status keep(const Entry& e);
  Result<std::vector<Entry>> load();
  Result<SecretBytes> key();
  std::optional<std::string> path_;
  std::vector<Entry> thisRun_;
  SecretBytes runKey_;            // without a record file
  std::optional<Error> unkept_;  // why the record's folder could not be made
};

}  // namespace velquor::posix
