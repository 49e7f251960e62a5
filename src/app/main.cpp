// The program on POSIX systems: the real platform handed to the front end.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/flags.hpp"
#include "platform/posix/crypto_openssl.hpp"
#include "platform/posix/http_curl.hpp"
#include "platform/posix/pkcs11_store.hpp"
#include "platform/posix/posix_util.hpp"
#include "platform/posix/secrets_posix.hpp"
#include "platform/posix/system_posix.hpp"
#include "platform/posix/systemd_notify.hpp"

int main(int argc, char** argv) {
  using namespace velquor;
  // Before any thread exists, as libcurl asks.
  if (posix::initCurlClearingFreedMemory() != CURLE_OK) {
    std::fputs("velquor-signer: libcurl could not start\n", stderr);
    return 1;
  }
  if (auto kept = posix::keepSecretsInProcess(); !kept) {
    std::fprintf(stderr, "velquor-signer: %s\n", kept.error().message().c_str());
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  {
    // Another local user can read the command line for as long as the
    // program runs; a -token value is kept only in the copy.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& [index, offset] : app::tokenValues(std::span(args).subspan(args.empty() ? 0 : 1)))
      spans.emplace_back(index + 1, offset);
    posix::hideArguments(argv, argc, spans);
  }

  posix::PosixEnvironment env;
  posix::PosixFileSystem files;
  posix::PosixConsole console;
  posix::PosixSignals signals(console.inputIsTerminal());
  posix::PosixClock clock;
  posix::PosixRandom random;
  posix::OpenSslKeys keys;
  auto dataDir = posix::xdgDir("XDG_DATA_HOME", ".local/share");
  posix::FileKeySecrets secrets(dataDir ? std::optional<std::string>(*dataDir + "/Velquor") : std::nullopt);

  posix::TrustSettings trust{env.get("SSL_CERT_FILE").value_or(""), env.get("SSL_CERT_DIR").value_or("")};
  auto http = posix::CurlTransport::create("velquor-signer/" VELQUOR_VERSION, std::move(trust));
  if (!http) {
    std::fprintf(stderr, "velquor-signer: %s\n", http.error().message().c_str());
    return 1;
  }

  LineReader input(console);
  posix::UnattendedPins pins{posix::pinFilePath(env), posix::signPinFilePath(env),
                             dataDir ? std::optional<std::string>(*dataDir + "/Velquor/pin-refusals") : std::nullopt};
  posix::Pkcs11Store store(env.get("VELQUOR_SIGNER_PKCS11_MODULE").value_or(posix::kDefaultPkcs11Module), console,
                           input, std::move(pins));

  // A person at a terminal is never taken for a service manager: a shell or
  // a terminal multiplexer started by a notify unit hands its NOTIFY_SOCKET
  // down. Read once and not passed on, as sd_notify's callers do.
  auto notifySocket = env.get("NOTIFY_SOCKET");
  env.forget("NOTIFY_SOCKET");
  posix::SystemdNotify manager(console.inputIsTerminal() ? std::nullopt : std::move(notifySocket),
                               env.get("WATCHDOG_USEC"), env.get("WATCHDOG_PID"));
  System sys{env,
             files,
             secrets,
             console,
             signals,
             clock,
             **http,
             random,
             keys,
             store,
             posix::xdgDir("XDG_CONFIG_HOME", ".config"),
             '/',
             &input,
             &manager};
  const int status = app::run(args, sys);
  http->reset();
  curl_global_cleanup();
  return status;
}
