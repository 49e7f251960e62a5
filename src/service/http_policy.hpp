#pragma once
// What no transport sends or follows, in one place, with the words for it.
// Each transport asks where its own library lets it look: before a request
// goes out, before it connects, before it follows a redirect.
#include <optional>
#include <string>
#include <string_view>

#include "service/http.hpp"

namespace velquor::http {

// A header whose value holds a line break or a NUL would smuggle in headers
// of its own: the refusal names the header and never repeats the value (an
// access key, perhaps). Nothing when every value is clean.
std::optional<std::string> refusedHeader(const HttpRequest& req);

// Plain http goes only to this machine: to a name for it as written
// (localhost and the names under it, RFC 6761) or to 127.0.0.1; once
// resolved, only to a loopback address.
bool plainHttpHost(std::string_view host);
bool loopbackAddress(std::string_view ip);
inline constexpr std::string_view kPlainHttpRefused = "plain http goes only to this machine";

// Redirects are followed only within the request's origin, so the key
// reaches no one else and no one else answers for the workspace. An origin
// as RFC 6454 compares it: scheme and host in any case, the port given or
// the scheme's own.
struct Origin {
  std::string scheme, host;  // lower case
  int port = 0;
  bool operator==(const Origin&) const = default;
};
Origin origin(std::string_view scheme, std::string_view host, int port);
std::string movedMessage(std::string_view to);

}  // namespace velquor::http
