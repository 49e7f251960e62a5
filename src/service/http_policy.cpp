/*
 * Pure checks on strings, with no lookups or connections of their own, that yield a verdict, a
 * comparable origin or a message.
 */
#include "service/http_policy.hpp"

#include "core/text.hpp"

namespace velquor::http {

std::optional<std::string> refusedHeader(const HttpRequest& req) {
  // The length is given because a plain literal would end at its NUL and leave that out of the
  // search.
  constexpr std::string_view breaks("\r\n\0", 3);
  for (const auto& [name, value] : req.headers)
    if (value.find_first_of(breaks) != std::string::npos) return "invalid header field value for " + name;
  if (req.authorization && req.authorization->view().find_first_of(breaks) != std::string_view::npos)
    return "invalid header field value for Authorization";
  return std::nullopt;
}

bool plainHttpHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
}

bool loopbackAddress(std::string_view ip) {
  if (ip == "::1") return true;
  if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
  return ip.starts_with("127.");
}

Origin origin(std::string_view scheme, std::string_view host, int port) {
  return {text::toLower(scheme), text::toLower(host), port};
}

std::string movedMessage(std::string_view to) {
  return "the workspace moved to " + std::string(to) + ": give that address with -server";
}

}  // namespace velquor::http
