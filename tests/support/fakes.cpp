/*
 * Answers the program's HTTP, signing, file, secret, console and signal calls from memory, so that
 * a test scripts the outcome beforehand and reads afterwards what was asked. Scripted answers are
 * used up in the order they were added, while plain fields such as failWith or failDirs hold until
 * the test changes them. Locks, echo and signal handling come back as guards whose release changes
 * the fake again, so a guard must not outlive its fake.
 */
#include "support/fakes.hpp"

#include <algorithm>

namespace velquor::testing {

const ErrorKind kFakeSignerFailure{"fake signer failure"};

std::vector<std::string> CapturedLines::withoutTime() const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Only the text up to the first space is cut: "a b c\n" gives "b c". A line without a space
    // stays whole.
    const auto sp = l.find(' ');
    std::string rest = sp == std::string::npos ? l : l.substr(sp + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    out.push_back(rest);
  }
  return out;
}

StrictHttp::~StrictHttp() {
  // Reported at destruction, so the fake has to die while its test is still running.
  for (const auto& c : calls_) ADD_FAILURE() << "expected request never made: " << c.method << " " << c.url;
}

StrictHttp& StrictHttp::expect(std::string method, std::string url, Result<HttpResponse> ans,
                               std::function<void(const HttpRequest&)> check) {
  calls_.push_back({std::move(method), std::move(url), std::move(ans), std::move(check), nullptr});
  return *this;
}

StrictHttp& StrictHttp::expectDuring(std::string method, std::string url, Result<HttpResponse> ans,
                                     std::function<void()> during) {
  calls_.push_back({std::move(method), std::move(url), std::move(ans), nullptr, std::move(during)});
  return *this;
}

Result<HttpResponse> StrictHttp::send(const Context&, const HttpRequest& req) {
  seen.push_back(req);
  if (calls_.empty()) {
    ADD_FAILURE() << "unexpected request: " << req.method << " " << req.url;
    return fail("unexpected request");
  }
  // Taken off the queue before the callbacks run, so that one may itself expect or send another
  // request.
  ExpectedCall c = std::move(calls_.front());
  calls_.pop_front();
  // A mismatch fails the test but does not stop the call: the scripted answer is still returned.
  EXPECT_EQ(c.method, req.method);
  EXPECT_EQ(c.url, req.url);
  if (c.check) c.check(req);
  if (c.during) c.during();
  return c.answer;
}

Result<der::Bytes> FakeSigner::Sign(RandomSource&, der::View digest, Hash hash) {
  EXPECT_EQ(hash, Hash::Sha256);
  digests.emplace_back(digest.begin(), digest.end());
  if (!failures.empty()) {
    Error e = std::move(failures.front());
    failures.pop_front();
    return fail(std::move(e));
  }
  if (failWith) return fail(Error(kFakeSignerFailure, *failWith));
  // The last byte counts failed attempts too: after one failure, the first signature ends in 2.
  return der::Bytes{0xDE, 0xAD, static_cast<std::uint8_t>(digests.size())};
}

Result<std::string> FakeFileSystem::readFile(const std::string& path) {
  reads.push_back(path);
  const auto it = files.find(path);
  if (it == files.end()) return fail(Error::system("open " + path + ": no such file or directory", 2));
  return it->second.data;
}

Result<std::string> FakeFileSystem::readOwnFile(const std::string& path) {
  if (const auto it = untrusted.find(path); it != untrusted.end()) {
    // Noted here because readFile, which notes the other paths, is not reached.
    reads.push_back(path);
    return fail(Error(kUntrusted, it->second));
  }
  auto text = readFile(path);
  // The missing file's message is kept, but its kind becomes kNotFound.
  if (!text) return fail(Error::system(kNotFound, text.error().message(), 2));
  return text;
}

Result<std::shared_ptr<void>> FakeFileSystem::lockFile(const std::string& path) {
  if (locked[path]) return fail("lock " + path + ": held already by this process, which would wait for ever");
  locked[path] = true;
  ++locks;
  // Not null, as a real lock's guard is not: a holder tells it is held by it.
  static int held;
  // The deleter frees nothing; it only opens the path for the next lockFile.
  return std::shared_ptr<void>(&held, [this, path](void*) { locked[path] = false; });
}

Status FakeFileSystem::createDirs(const std::string& path, unsigned mode) {
  if (const auto it = untrusted.find(path); it != untrusted.end()) return fail(Error(kUntrusted, it->second));
  if (failDirs) return fail(Error::system("mkdir " + path + ": permission denied", 13));
  dirs[path] = mode;
  return {};
}

Status FakeFileSystem::replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  files[path] = {std::string(data), mode};
  return {};
}

Result<std::string> FakeSecrets::protect(std::string_view secret) {
  if (failProtect) return fail("protection is unavailable");
  std::string r(secret.rbegin(), secret.rend());
  return "sealed:" + r;
}

Result<std::string> FakeSecrets::unprotect(std::string_view stored) {
  if (!isProtected(stored) || stored == "sealed:broken") return fail("cannot unprotect");
  // Skips the 7 characters of "sealed:", then reverses the rest back: "sealed:cba" gives "abc".
  const auto body = stored.substr(7);
  return std::string(body.rbegin(), body.rend());
}

std::size_t FakeConsole::read(char* buf, std::size_t n) {
  // With 5 characters of input and n of 3, calls return 3, 2, then 0 for the end. readPos must not
  // pass the input's size, or the unsigned subtraction wraps.
  const std::size_t k = std::min(n, input.size() - readPos);
  std::copy_n(input.data() + readPos, k, buf);
  readPos += k;
  return k;
}

std::shared_ptr<void> FakeConsole::echoOff() {
  ++echoOffCalls;
  echoIsOff = true;
  // A shared_ptr built from null with a deleter still runs it on last release, though the guard
  // itself tests false.
  return std::shared_ptr<void>(nullptr, [this](void*) { echoIsOff = false; });
}

std::shared_ptr<void> FakeSignals::cancelOnSignal(Context& ctx) {
  // Lets a test cancel the context as a signal would, for as long as the guard is held.
  armed = &ctx;
  ++arrangements;
  return std::shared_ptr<void>(nullptr, [this](void*) {
    undone = true;
    armed = nullptr;
  });
}

}  // namespace velquor::testing
