#pragma once
// The HTTP seam: one request, one answer. The platform supplies the
// transport; tests supply a strict fake.
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velquor {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent, with its length announced, when not empty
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

}  // namespace velquor
