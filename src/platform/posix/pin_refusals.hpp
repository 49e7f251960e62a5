#pragma once
// The PIN files a token refused, remembered across runs so that a restart
// (by hand or by the service manager) never sends the same wrong PIN again:
// the token's serial number and the file's identity, never the PIN or
// anything made from it. A file changed since is a new answer.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

class PinRefusals {
 public:
  // path: the file that keeps them (in the program's data folder); without
  // one they are kept for this run only.
  explicit PinRefusals(std::optional<std::string> path) : path_(std::move(path)) {}
  // Whether this token refused this very file; fails when the record cannot
  // be believed (another user's), since then nothing may be sent.
  Result<bool> refused(const std::string& token, const FileId& file);
  // Remembered for this run whatever happens; the error says why it could
  // not be kept for the next.
  Status remember(const std::string& token, const FileId& file);

 private:
  struct Entry {
    std::string token;
    FileId file;
    bool operator==(const Entry&) const = default;
  };
  Result<std::vector<Entry>> load();
  std::optional<std::string> path_;
  std::vector<Entry> thisRun_;
};

}  // namespace velquor::posix
