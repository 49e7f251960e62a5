#include "app/app.hpp"

#include "app/address.hpp"
#include "app/flags.hpp"
#include "app/settings.hpp"
#include "core/text.hpp"
#include "service/signer_client.hpp"

namespace velquor::app {
namespace {

std::string ask(LineReader& in, Console& console, std::string_view prompt, bool hidden) {
  console.writeOut(prompt);
  const bool quiet = hidden && console.inputIsTerminal();
  std::shared_ptr<void> echo;
  if (quiet) echo = console.echoOff();
  std::string answer = in.readLine();
  echo.reset();
  if (quiet) console.writeOut("\n");  // the user's Enter was not shown
  return std::string(text::trimSpace(answer));
}

// Logs at ERROR, waits for Enter, and gives the status to end with.
int fatal(Logger& log, Console& console, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  log.error(msg, attrs);
  console.writeOut("Press Enter to close.");
  LineReader own(console);
  (void)own.readLine();
  return 1;
}

}  // namespace

int run(std::span<const std::string> argv, System& sys) {
  const std::string program = argv.empty() ? "velquor-signer" : argv[0];
  const auto parsed =
      parseCommandLine(argv.empty() ? argv : argv.subspan(1), sys.env.get("VELQUOR_SIGNER_TOKEN").value_or(""));
  if (parsed.outcome == ParseOutcome::Help) {
    sys.console.writeErr(usage(program));
    return 0;
  }
  if (parsed.outcome == ParseOutcome::Error) {
    sys.console.writeErr(parsed.error + "\n" + usage(program));
    return 2;
  }
  const CommandLine& cl = parsed.values;

  Logger log(sys.console, sys.clock, sys.console.outputIsJournal());
  const std::string path = configPath(sys.configDir, sys.pathSeparator);
  const config remembered = loadConfig(sys.files, sys.secrets, path);
  LineReader own(sys.console);
  LineReader& in = sys.input ? *sys.input : own;

  std::string server =
      !cl.server.empty() ? cl.server
      : !remembered.Server.empty()
          ? remembered.Server
          : ask(in, sys.console, std::string("Velquor address (like ") + kExampleAddress + "): ", false);
  const std::string token = !cl.token.empty()           ? cl.token
                            : !remembered.Token.empty() ? remembered.Token
                                                        : ask(in, sys.console, "The key from Velquor: ", true);
  while (!server.empty() && server.back() == '/') server.pop_back();

  if (!addressAllowed(server))
    return fatal(log, sys.console, "the address must start with https://", {{"address", server}});

  if (auto saved = saveConfig(path, server, token, sys.files, sys.secrets); !saved)
    log.warn("couldn't save the settings for next time", {{"err", saved.error()}});

  Result<KeyAndCertificate> source = !cl.certFile.empty()
                                         ? fromFiles(cl.certFile, cl.keyFile, sys.files, sys.keys)
                                         : keys::fromStore(cl.cert, sys.store, sys.clock);
  if (!source) return fatal(log, sys.console, source.error().message());

  const Certificate& cert = source->certificate;
  log.info("signing with", {{"certificate", nameString(cert.subject)}, {"valid until", formatDateUtc(cert.notAfter)}});

  Context ctx;
  const auto arrangement = sys.signals.cancelOnSignal(ctx);

  signer::Options opts;
  opts.Server = server;
  opts.Token = token;
  opts.Every = cl.every;
  opts.Log = &log;
  opts.Http = &sys.http;
  opts.Random = &sys.random;

  auto ran = signer::Run(ctx, *source->signer, cert, opts);
  if (!ran) {
    if (ran.error().is(signer::kRefused)) (void)saveConfig(path, server, "", sys.files, sys.secrets);
    return fatal(log, sys.console, ran.error().message());
  }
  return 0;
}

}  // namespace velquor::app
