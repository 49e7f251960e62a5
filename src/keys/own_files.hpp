#pragma once
// The files the program keeps for itself, as each system guards them.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velquor {

// A file or folder that is not there: a record not yet written, say.
inline constexpr ErrorKind kNotFound{"not found"};

class OwnFiles {
 public:
  virtual ~OwnFiles() = default;
  // A file the program keeps for itself (its settings): refused with
  // kUntrusted unless it and its folder are this user's own and no one else
  // can change them; kNotFound when it is not there.
  virtual Result<std::string> readOwnFile(const std::string& path) = 0;
  // A secret of the program's own: as readOwnFile, and refused too when
  // anyone else could read it.
  virtual Result<std::string> readPrivateFile(const std::string& path) { return readOwnFile(path); }
  // Creates the folder and any missing parents with these permission bits;
  // fails with kUntrusted when the folder is there and not the user's own.
  virtual Status createDirs(const std::string& path, unsigned mode) = 0;
  // Replaces the file's whole content so that a reader sees the old file or
  // the new one, never a torn one.
  virtual Status replaceFile(const std::string& path, std::string_view data, unsigned mode) = 0;
  // Holds the file (made when missing) locked against every other process
  // that locks it, until the guard goes: waits while another holds it.
  virtual Result<std::shared_ptr<void>> lockFile(const std::string& path) = 0;
};

}  // namespace velquor
