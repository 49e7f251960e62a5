#pragma once
// HTTP over WinHTTP with the Linux transport's contract: the system's TLS,
// trusted roots and proxy settings; one session for the life of the process,
// whose connections it pools; a 30-second deadline for the whole request and
// its body; at most 1 MiB read; plain http only to this machine.
//
// Each request runs on a worker thread while the caller waits for it, for
// cancellation or for the deadline: WinHTTP cannot be relied on to abort a
// call in flight (Wine cannot at all), so on cancellation the caller closes
// the request and returns at once, and the worker ends in the background.
#include <memory>
#include <string>

#include "platform/windows/system_library.hpp"
#include "service/http.hpp"

namespace velquor::windows {

class WinHttpTransport final : public HttpTransport {
 public:
  static Result<std::unique_ptr<WinHttpTransport>> create(std::string userAgent);
  ~WinHttpTransport() override;
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;

  struct Api;

 private:
  WinHttpTransport() = default;
  std::shared_ptr<Api> api_;  // shared with workers that outlive a cancelled call
};

}  // namespace velquor::windows
