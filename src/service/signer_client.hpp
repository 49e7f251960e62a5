#pragma once
// The conversation with the Velquor workspace: register the certificate,
// sign what is pending, and poll until cancelled or refused.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/x509.hpp"
#include "keys/from_files.hpp"
#include "keys/signer.hpp"
#include "service/http.hpp"
#include "service/service_manager.hpp"

namespace velquor::signer {

// The one refusal callers test for, however deeply it is wrapped.
extern const ErrorKind kRefused;
Error ErrRefused();

// Waits between turns; true when the wait ended by cancellation.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool wait(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

class ContextTimer final : public Timer {
 public:
  bool wait(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.waitFor(d); }
};

// The access key: made once per process, with its "Bearer " header value,
// in one buffer that clears itself; every copy of Options shares it.
class AccessKey {
 public:
  AccessKey() = default;
  explicit AccessKey(std::string_view key) : bearer_(std::make_shared<const SecretText>("Bearer ", key)) {}
  AccessKey(const char* key) : AccessKey(std::string_view(key)) {}  // NOLINT: as a plain text is written
  std::string_view key() const { return bearer_ ? bearer_->view().substr(7) : std::string_view(); }
  const std::shared_ptr<const SecretText>& header() const { return bearer_; }

 private:
  std::shared_ptr<const SecretText> bearer_;
};

struct Options {
  std::string Server;
  AccessKey Token;
  std::chrono::nanoseconds Every{0};
  Logger* Log = nullptr;
  // The platform facilities the service works through.
  HttpTransport* Http = nullptr;
  RandomSource* Random = nullptr;
  Timer* Wait = nullptr;
  ServiceManager* Manager = nullptr;  // told of each turn and document, when one runs the program
  LocalClock* Clock = nullptr;        // the wall clock the certificate's end is judged by; none: not judged
};

struct SigningRequest {
  std::string ID;
  std::string Digest;
};

// Reads the list answer: case-insensitive members, nulls, type errors fail.
Result<std::vector<SigningRequest>> decodeRequests(std::string_view body);
// A list answer that may have been cut at the transport's limit (atLimit):
// the complete requests before the cut, in the order given, and whether it
// was cut. A request cut in half is not taken.
struct RequestList {
  std::vector<SigningRequest> requests;
  bool cut = false;
};
Result<RequestList> decodeRequestList(std::string_view body, bool atLimit);

// The list answer as a pass reads it: checked whole by the rules above
// first, so a bad element anywhere fails the pass before anything is
// signed; then its requests are made a slice at a time, so that what a
// long list costs beyond its text stays small.
class RequestStream {
 public:
  static Result<RequestStream> open(std::string body, bool atLimit);
  bool cut() const { return cut_; }
  std::size_t size() const { return spans_.size(); }
  // Up to n more requests, in the order given; none at the end.
  std::vector<SigningRequest> next(std::size_t n);

 private:
  std::string body_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each element's text
  std::size_t at_ = 0;
  bool cut_ = false;
};

// Given an answer's body, which it may take.
using Decoder = std::function<Status(std::string& body)>;
using Payload = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(Options o) : opts_(std::move(o)) {}
  Status call(const Context& ctx, std::string_view method, std::string_view path, const std::optional<Payload>& payload,
              const Decoder& target) const;

 private:
  Options opts_;
};

Status Register(const Context& ctx, const Certificate& cert, Options opts);

struct PassResult {
  int count = 0;
  Status status;
  bool more = false;       // the list was cut and every request taken from it was signed: more are waiting
  bool keyFailed = false;  // the key did not sign (rather than the workspace failing)
};
PassResult Once(const Context& ctx, Signer& signer, Options opts);

// Registers the certificate and signs what is pending, turn after turn,
// until cancelled; ends with an error only where a person must act. At a
// reload (ctx.requestReload) the key source is opened again; a store's
// choice is also made again when its certificate ends, its key fails, and
// every kChooseAgainEvery. Another certificate is registered before it signs.
Status Run(const Context& ctx, KeySource& source, KeyAndCertificate first, Options opts);
// One key throughout: a reload finds it unchanged.
Status Run(const Context& ctx, Signer& signer, const Certificate& cert, Options opts);

// How often a store's choice is made again while nothing else asks for it:
// a renewal written beside the old certificate is taken up within this.
inline constexpr std::chrono::seconds kChooseAgainEvery{3600};

// How long before the certificate's end Run begins to say it, once a day.
inline constexpr std::chrono::days kExpiryWarning{30};

// The interval between turns when -every is not given.
inline constexpr std::chrono::seconds kDefaultEvery{5};
// How often a service looks again at a key whose PIN is locked.
inline constexpr std::chrono::minutes kLockedLookEvery{10};
// How often a service looks again with a key the workspace refused: a
// refusal may pass (a proxy or a deployment answering 401 for a while).
inline constexpr std::chrono::minutes kRefusedLookEvery{10};
// What a person must do about a refused key while a service runs on; with
// the refusal, within the 200 bytes of systemctl's status line.
inline constexpr const char* kRefusedRemedy =
    ": give it once with velquor-signer -token KEY in a console, or in VELQUOR_SIGNER_TOKEN, then restart; looking "
    "again every 10 minutes";
// Waits for the interval or cancellation (true), telling the manager, if
// one runs the program, that it is alive at its pace (aliveEvery).
bool waitAlive(const Context& ctx, Timer& timer, std::chrono::nanoseconds interval, ServiceManager* manager);

}  // namespace velquor::signer
