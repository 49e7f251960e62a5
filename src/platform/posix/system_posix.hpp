#pragma once
#include "platform/system.hpp"

namespace velquor::posix {

class PosixEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) override;
  void forget(const char* name) override;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  std::optional<std::string> othersMayRead(const std::string& path) override;
  Result<std::string> readOwnFile(const std::string& path) override;
  Result<std::string> readPrivateFile(const std::string& path) override;
  Status createDirs(const std::string& path, unsigned mode) override;
  Status replaceFile(const std::string& path, std::string_view data, unsigned mode) override;
  Result<std::shared_ptr<void>> lockFile(const std::string& path) override;
};

class PosixConsole final : public Console {
 public:
  void writeOut(std::string_view s) override;
  void writeErr(std::string_view s) override;
  std::size_t read(char* buf, std::size_t n) override;
  std::size_t readThroughSignals(char* buf, std::size_t n) override;
  bool inputIsTerminal() override;
  bool outputIsJournal() override;
  bool interrupted() override { return interrupted_; }
  std::shared_ptr<void> echoOff() override;

 private:
  bool interrupted_ = false;
};

// True when JOURNAL_STREAM's "DEVICE:INODE" is the file open on fd, as
// systemd.exec(5) describes: output passed on to another file is not.
bool streamIsJournal(const char* journalStream, int fd);

class PosixSignals final : public Signals {
 public:
  // hangUpEnds: standard input is a terminal, whose hang-up ends the run
  // as a terminate signal does; elsewhere a hang-up asks for a reload.
  explicit PosixSignals(bool hangUpEnds) : hangUpEnds_(hangUpEnds) {}
  std::shared_ptr<void> cancelOnSignal(Context& ctx) override;

 private:
  bool hangUpEnds_;
};

class PosixClock final : public LocalClock {
 public:
  LocalTime now() override;
};

class PosixRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override;
};

// No core dump and no ptrace by other processes of the user: the process
// holds the access key, perhaps a PIN and a private key.
Status keepSecretsInProcess();

// Overwrites the given parts of the process's own arguments, so that another
// local user reading its command line does not see them.
void hideArguments(char** argv, int argc, std::span<const std::pair<std::size_t, std::size_t>> spans);

}  // namespace velquor::posix
