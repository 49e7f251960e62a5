#pragma once
// The OS seam the front end works through. One implementation per OS lives
// in posix/ and windows/; tests use fakes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/line_reader.hpp"
#include "core/logger.hpp"
#include "keys/from_files.hpp"
#include "keys/own_files.hpp"
#include "keys/store.hpp"
#include "service/http.hpp"
#include "service/service_manager.hpp"

namespace velquor {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const char* name) = 0;
  // Takes a secret out of the environment, its text cleared where the
  // system lets the process reach it.
  virtual void forget(const char* name) = 0;
};

class FileSystem : public FileReader, public OwnFiles {};

// The platform's per-user protection of a secret at rest.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<std::string> protect(std::string_view secret) = 0;
  // Whether a stored value is in protected form (else it is plain text).
  virtual bool isProtected(std::string_view stored) = 0;
  virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

class Console : public LineSink, public ByteSource {
 public:
  // Standard output, at once, even when it is a pipe or a file.
  virtual void writeOut(std::string_view s) = 0;
  virtual void writeErr(std::string_view s) = 0;
  void writeLine(std::string_view line) override { writeOut(line); }
  virtual bool inputIsTerminal() = 0;
  // Whether standard output is the systemd journal's stream, which reads a
  // priority prefix on each line.
  virtual bool outputIsJournal() { return false; }
  // True once an interrupt or terminate signal cut a read short (the read
  // then gave nothing, as at the end of input).
  virtual bool interrupted() { return false; }
  // A read that a signal does not cut short: it waits for input or its end.
  virtual std::size_t readThroughSignals(char* buf, std::size_t n) { return read(buf, n); }
  // Echo of typed input is off while the returned guard lives.
  virtual std::shared_ptr<void> echoOff() = 0;
};

class Signals {
 public:
  virtual ~Signals() = default;
  // From now on interrupt and terminate cancel ctx; undone when the guard goes.
  virtual std::shared_ptr<void> cancelOnSignal(Context& ctx) = 0;
};

struct System {
  Environment& env;
  FileSystem& files;
  SecretProtector& secrets;
  Console& console;
  Signals& signals;
  LocalClock& clock;
  HttpTransport& http;
  RandomSource& random;
  keys::KeyBackend& keys;
  keys::CertStore& store;  // the user's certificate store
  std::optional<std::string> configDir;  // the user's configuration directory, if any
  char pathSeparator = '/';
  // The reader of standard input the prompts share with the store's own
  // (a PIN); the front end makes its own when there is none.
  LineReader* input = nullptr;
  // The service manager that runs the program, if any.
  ServiceManager* service = nullptr;
};

}  // namespace velquor
