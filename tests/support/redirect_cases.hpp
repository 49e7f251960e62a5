#pragma once
// The redirects both transports are held to, as one table: followed only
// within the request's origin (scheme, host, port), method and body kept;
// anywhere else the request fails naming the new address, and the other
// origin hears nothing: not the key, and no chance to refuse it.
#include <string>
#include <vector>

namespace velquor::testing {

struct RedirectCase {
  const char* name;
  int status;
  bool fromHttp;   // the plain-http workspace redirects, else the https one
  std::string to;  // the Location
  bool followed;
};

// https is the base (scheme://host:port) of a workspace of this machine,
// other that of a second, https too, which would refuse the key; a third,
// plain http, redirects in the last case.
inline std::vector<RedirectCase> redirectCases(const std::string& https, const std::string& other,
                                               const std::string& path) {
  // The same server under its other name: another host.
  std::string renamed = https;
  if (const auto at = renamed.find("127.0.0.1"); at != std::string::npos)
    renamed.replace(at, 9, "localhost");
  else if (const auto name = renamed.find("localhost"); name != std::string::npos)
    renamed.replace(name, 9, "127.0.0.1");
  const std::string downgraded = "http" + https.substr(https.find(':'));
  return {
      {"same origin, 301", 301, false, path, true},
      {"same origin, 302", 302, false, path, true},
      {"same origin, 303", 303, false, path, true},
      {"same origin, absolute, 307", 307, false, https + path, true},
      {"same origin, 308", 308, false, path, true},
      {"another port, where the key would be refused", 307, false, other + path, false},
      {"another host", 308, false, renamed + path, false},
      {"https to http", 302, false, downgraded + path, false},
      {"loopback http to https", 307, true, https + path, false},
  };
}

}  // namespace velquor::testing
