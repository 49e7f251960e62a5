#pragma once
// The HTTP seam: one request, one answer. The platform supplies the
// transport; tests supply a strict fake.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/wipe.hpp"

namespace velquor {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent, with its length announced, when not empty
  // The Authorization header's value, apart from the headers: one buffer
  // for the whole process that clears itself, which every request shares
  // and no transport copies into a block it frees uncleared.
  std::shared_ptr<const SecretText> authorization;
};

struct HttpResponse {
  int status = 0;
  // At most the transport's limit; cut short where reading broke off.
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // An error only when no answer arrived (no connection, TLS, time-out,
  // cancellation). Once the status line is in, a failure while the body is
  // read just ends the body.
  virtual Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) = 0;
};

inline constexpr std::size_t kMaxBody = 1 << 20;

// A proxy that answered 407 with a demand the transport could not meet: what
// it asked for (its Proxy-Authenticate values, cut short), then what the
// user can do on this system.
inline std::string proxyLoginMessage(std::string_view demand, std::string_view remedy) {
  std::string shown;
  for (const char c : demand.substr(0, 200)) shown += (c >= ' ' && c != 0x7f) ? c : '?';
  return "the proxy asks for a login (" + (shown.empty() ? std::string("no scheme named") : shown) +
         ") that velquor-signer cannot give: " + std::string(remedy);
}

}  // namespace velquor
