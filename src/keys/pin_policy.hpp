#pragma once
// A PIN given with nobody at the token (a file, a credential): when it may
// be sent, to which token, and what a token's answer leaves behind. Every
// system's store goes through this one policy; each keeps only how it sends
// a PIN and what its tokens say of their PINs.
//
// The record: a refusal is remembered by what was sent, not by where it came
// from (systemd writes a credential anew at every start, a script may copy a
// file at every boot, and the same wrong PIN must not go out again either
// way). What is kept is the token's identity and a keyed digest of the PIN
// (HMAC-SHA-256 under a random key of the user's own, beside the record),
// never the PIN or an unkeyed hash that a list of likely PINs would undo.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/wipe.hpp"
#include "keys/own_files.hpp"
#include "keys/signer.hpp"

namespace velquor::keys {

class PinRecord {
 public:
  // The most lines kept: one per token and answer, the oldest dropped.
  static constexpr std::size_t kMaxEntries = 64;

  // path: the file that keeps them (in the program's data folder), its key
  // in PATH.key and its lock in PATH.lock; without one (or without files)
  // they are kept for this run only, under a key of this run's own.
  PinRecord(OwnFiles* files, RandomSource& random, std::optional<std::string> path);

  // Holds the record for this instance of the program alone, from the look
  // at it through the login to the refusal written, so that two started
  // together cannot both spend a try on the same wrong PIN. Held again
  // while held, it is shared (a login PIN and a signature PIN at once). A
  // folder that cannot be made (read-only) leaves the refusals to this run.
  Result<std::shared_ptr<void>> lock();
  // The keyed digest an answer is known by (hex). Makes the key at first use.
  Result<std::string> answer(std::string_view pin);
  // What the record holds of this answer, from one read of it: whether
  // this token refused it, and which token took it first (its identity;
  // none when none has yet), so that another token showing the same
  // certificate is never sent it. Fails when the record cannot be believed
  // (another user's), since then nothing may be sent.
  struct Standing {
    bool refused = false;
    std::optional<std::string> holder;
  };
  Result<Standing> look(const std::string& token, const std::string& answer);
  // Each half of it.
  Result<bool> refused(const std::string& token, const std::string& answer);
  // Remembered for this run whatever happens; the error says why it could
  // not be kept for the next.
  Status remember(const std::string& token, const std::string& answer);
  Result<std::optional<std::string>> holder(const std::string& answer);
  // This token took the answer: it holds it from now on, in place of any
  // other (a person's login at the console moves it so).
  Status hold(const std::string& token, const std::string& answer);
  // The file, when refusals outlive the run.
  const std::optional<std::string>& path() const { return path_; }

 private:
  struct Entry {
    std::string token;   // hex of the token's identity
    std::string answer;  // the keyed digest, hex
    bool held = false;   // the token took it, rather than refused it
    bool operator==(const Entry&) const = default;
  };
  Status keep(const Entry& e);
  Result<std::vector<Entry>> load();
  Result<std::vector<Entry>> known();  // the record's, then what this run could not save yet
  Result<SecretBytes> key();
  std::string folder() const;

  OwnFiles* files_;
  RandomSource& random_;
  std::optional<std::string> path_;
  // This run's lines not yet in the file (all of them without one): the
  // file's own lines are read afresh at each look, the last one winning.
  std::vector<Entry> unsaved_;
  SecretBytes runKey_;           // without a record file
  std::optional<Error> unkept_;  // why the record's folder could not be made
  std::weak_ptr<void> held_;     // the lock while someone holds it
};

// A token as the policy tells it apart from another: its identity is what
// it is, not where it sits (for a PKCS#11 token its manufacturer, model,
// serial and label together, since some give every token the same serial).
struct PinToken {
  std::string identity;
  std::string name;  // in words: token "Seal"
};

// Where an unattended PIN came from: a file's path, or a credential in
// words ("the credential velquor-signer.pin").
struct PinSource {
  std::string where;
  bool file = true;
};

// What a token says of its PIN before anything is sent, where it says it.
struct PinFlags {
  bool locked = false;
  bool finalTry = false;  // one more wrong PIN locks it
  bool countLow = false;  // a wrong PIN was given since the last good login
};

class PinPolicy {
 public:
  // Tells a token by its identity, as a person tells two copies of one card
  // apart: for the warning that one holds the PIN another is shown.
  using Describe = std::function<std::string(const std::string& identity)>;

  // consoleMovesPin: a PIN typed at the console is seen here, so a login
  // there gives a new token the PIN (not where the system's own dialogue
  // asks for it).
  PinPolicy(std::unique_ptr<PinRecord> record, Describe describe, bool consoleMovesPin = true);
  void setLogger(Logger* log) { log_ = log; }

  // A PIN on its way to a token: the record stays locked until the token's
  // answer is known and told here once.
  class Attempt {
   public:
    // The token took it: it holds the PIN from now on.
    void taken();
    // The token refused it: never sent to it again; the error ends the run
    // for a person to mend the source.
    Error refused(const Error& why);
    // The PIN is locked: the PIN was never checked, so nothing is held
    // against its source, and it is given again once the PIN is unblocked.
    Error locked(const Error& why);
    // What the token says now, read again with the record held (another
    // instance may have sent a PIN meanwhile) and after it was found again:
    // nothing is sent unless it is still the token the PIN was cleared for
    // and its flags still allow it. No token (it could not be read) counts
    // as another token.
    Status still(const PinToken* now, const PinFlags& says) const;
    // The token it was cleared for.
    const std::string& identity() const { return token_.identity; }

   private:
    friend class PinPolicy;
    Attempt(PinPolicy& policy, std::shared_ptr<void> lock, PinToken token, PinSource source, std::string answer,
            bool holds)
        : policy_(&policy),
          lock_(std::move(lock)),
          token_(std::move(token)),
          source_(std::move(source)),
          answer_(std::move(answer)),
          holds_(holds) {}
    PinPolicy* policy_;
    std::shared_ptr<void> lock_;
    PinToken token_;
    PinSource source_;
    std::string answer_;
    bool holds_;  // the token holds this answer already
  };

  // Whether this PIN may go to this token; when it may, the attempt whose
  // outcome the caller tells. Refused, in the words the user reads:
  //  - a locked PIN (kPinLocked), and a token that says a try was lost
  //    (kNeedsUser), since a file must never lock a token;
  //  - a PIN this token refused before (kNeedsUser);
  //  - a PIN another token took first, which this one never gets (an
  //    error of no kind: the run waits for the first, as for a missing
  //    token, with one warning per token).
  Result<Attempt> begin(const PinToken& token, const PinFlags& says, std::string_view pin, const PinSource& source);
  // What begin says of the token's own flags alone, before its source is
  // read: a locked token is waited for, whatever the source holds.
  Status check(const PinToken& token, const PinFlags& says, const PinSource& source) const;

  // A person at the token gave it this PIN and it took it: it holds the PIN
  // from now on, also for a file's (so a PIN moves to a new token).
  Status typedAndTaken(const PinToken& token, std::string_view pin);

 private:
  std::string mend(const PinSource& s) const;
  std::unique_ptr<PinRecord> record_;
  Describe describe_;
  bool consoleMovesPin_;
  Logger* log_ = nullptr;
  std::set<std::string> warnedHolders_;  // tokens told once that another holds the PIN
};

}  // namespace velquor::keys
