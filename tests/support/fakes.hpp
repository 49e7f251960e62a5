#pragma once
// Fakes of the platform seams. The HTTP fake is strict: a request it was not
// told to expect fails the test.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "service/signer_client.hpp"

namespace velquor::testing {

// How often part stands in text (overlaps counted).
inline int occurrences(std::string_view text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FixedClock final : public LocalClock {
 public:
  LocalTime time{1'765'000'000'123, 0};
  LocalTime now() override { return time; }
};

class CapturedLines final : public LineSink {
 public:
  std::vector<std::string> lines;
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  // The lines without their time pair, for comparing.
  std::vector<std::string> withoutTime() const;
};

struct ExpectedCall {
  std::string method;
  std::string url;
  Result<HttpResponse> answer;
  std::function<void(const HttpRequest&)> check = nullptr;
  std::function<void()> during = nullptr;  // runs while the request is "in flight"
};

class StrictHttp final : public HttpTransport {
 public:
  ~StrictHttp() override;
  StrictHttp& expect(std::string method, std::string url, Result<HttpResponse> answer,
                     std::function<void(const HttpRequest&)> check = nullptr);
  StrictHttp& expectDuring(std::string method, std::string url, Result<HttpResponse> answer,
                           std::function<void()> during);
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;
  std::vector<HttpRequest> seen;

 private:
  std::deque<ExpectedCall> calls_;
};

inline Result<HttpResponse> answer(int status, std::string body = "") { return HttpResponse{status, std::move(body)}; }

class FakeRandom final : public RandomSource {
 public:
  int reads = 0;
  Status fill(std::span<std::uint8_t> out) override {
    ++reads;
    for (auto& b : out) b = 0x42;
    return {};
  }
};

extern const ErrorKind kFakeSignerFailure;

class FakeSigner final : public Signer {
 public:
  std::vector<der::Bytes> digests;
  std::optional<std::string> failWith;
  std::deque<Error> failures;  // one signature each, before failWith
  PublicKey Public() const override { return {}; }
  Result<der::Bytes> Sign(RandomSource&, der::View digest, Hash hash) override;
};

// A timer that ends Run after a number of waits by cancelling the context.
class CountingTimer final : public signer::Timer {
 public:
  explicit CountingTimer(Context& ctx, int turns) : ctx_(ctx), turns_(turns) {}
  std::vector<std::chrono::nanoseconds> waits;
  bool wait(const Context&, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    if (static_cast<int>(waits.size()) >= turns_) ctx_.cancel();
    return ctx_.cancelled();
  }

 private:
  Context& ctx_;
  int turns_;
};

// A service manager that runs the program and keeps what it was told, in
// order: "ready", "status: …", "alive", "stopping".
class FakeServiceManager final : public ServiceManager {
 public:
  std::vector<std::string> told;
  std::chrono::nanoseconds pace = kAliveEvery;
  bool present() const override { return true; }
  std::chrono::nanoseconds aliveEvery() const override { return pace; }
  void ready() override { told.emplace_back("ready"); }
  void reloading() override { told.emplace_back("reloading"); }
  void status(std::string_view s) override { told.push_back("status: " + std::string(s)); }
  void alive() override { told.emplace_back("alive"); }
  void stopping() override { told.emplace_back("stopping"); }
};

class FakeEnvironment final : public Environment {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> get(const char* name) override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void forget(const char* name) override { vars.erase(name); }
};

class FakeFileSystem final : public FileSystem {
 public:
  struct Entry {
    std::string data;
    unsigned mode;
  };
  std::map<std::string, Entry> files;
  std::map<std::string, unsigned> dirs;
  bool failDirs = false;
  std::vector<std::string> reads;
  std::map<std::string, std::string> untrusted;   // path: why it is refused
  std::map<std::string, std::string> readableBy;  // path: who else may read it
  Result<std::string> readFile(const std::string& path) override;
  std::optional<std::string> othersMayRead(const std::string& path) override {
    const auto it = readableBy.find(path);
    return it == readableBy.end() ? std::nullopt : std::optional(it->second);
  }
  Result<std::string> readOwnFile(const std::string& path) override;
  Status createDirs(const std::string& path, unsigned mode) override;
  Status replaceFile(const std::string& path, std::string_view data, unsigned mode) override;
  // One holder at a time: a second lock while one is held would wait for
  // ever on a real system, so here it fails.
  std::map<std::string, bool> locked;
  int locks = 0;
  Result<std::shared_ptr<void>> lockFile(const std::string& path) override;
};

// Reversible, visibly marked protection.
class FakeSecrets final : public SecretProtector {
 public:
  bool failProtect = false;
  Result<std::string> protect(std::string_view secret) override;
  bool isProtected(std::string_view stored) override { return stored.starts_with("sealed:"); }
  Result<std::string> unprotect(std::string_view stored) override;
};

class FakeConsole final : public Console {
 public:
  std::string input;
  std::size_t readPos = 0;
  bool terminal = false;
  int echoOffCalls = 0;
  bool echoIsOff = false;
  std::string out, err;
  std::vector<std::string> lines;  // log lines written whole
  void writeOut(std::string_view s) override { out += s; }
  void writeErr(std::string_view s) override { err += s; }
  void writeLine(std::string_view line) override {
    out += line;
    lines.emplace_back(line);
  }
  std::size_t read(char* buf, std::size_t n) override;
  bool inputIsTerminal() override { return terminal; }
  std::shared_ptr<void> echoOff() override;
};

class FakeSignals final : public Signals {
 public:
  Context* armed = nullptr;
  int arrangements = 0;
  bool undone = false;
  std::shared_ptr<void> cancelOnSignal(Context& ctx) override;
};

}  // namespace velquor::testing
