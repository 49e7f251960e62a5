#include "app/app.hpp"

#include "app/address.hpp"
#include "app/flags.hpp"
#include "app/settings.hpp"
#include "core/calendar.hpp"
#include "core/text.hpp"
#include "core/wipe.hpp"
#include "service/signer_client.hpp"

namespace velquor::app {
namespace {

// A hidden answer (the key) leaves no copy behind in the reader or here.
std::string ask(LineReader& in, Console& console, std::string_view prompt, bool hidden) {
  console.writeOut(prompt);
  const bool quiet = hidden && console.inputIsTerminal();
  std::shared_ptr<void> echo;
  if (quiet) echo = console.echoOff();
  std::string answer = in.readLine();
  if (hidden) in.wipeConsumed();
  echo.reset();
  if (quiet) console.writeOut("\n");  // the user's Enter was not shown
  std::string trimmed(text::trimSpace(answer));
  if (hidden) wipe(answer);
  return trimmed;
}

// Logs at ERROR, waits for Enter, and gives the status to end with.
int fatal(Logger& log, Console& console, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  log.error(msg, attrs);
  console.writeOut("Press Enter to close.");
  // A signal only cancels the context here, as everywhere in the loop; it
  // must not end this wait.
  struct Steady final : ByteSource {
    Console& c;
    explicit Steady(Console& console) : c(console) {}
    std::size_t read(char* buf, std::size_t n) override { return c.readThroughSignals(buf, n); }
  } steady(console);
  LineReader own(steady);
  (void)own.readLine();
  return 1;
}

}  // namespace

int run(std::span<std::string> argv, System& sys) {
  const std::string program = argv.empty() ? "velquor-signer" : argv[0];
  const auto args = argv.empty() ? argv : argv.subspan(1);
  std::string fromEnv = sys.env.get("VELQUOR_SIGNER_TOKEN").value_or("");
  sys.env.forget("VELQUOR_SIGNER_TOKEN");
  auto parsed = parseCommandLine(args, fromEnv);
  wipe(fromEnv);
  // From here on the key is held in one place, the AccessKey below.
  for (const auto& [index, offset] : tokenValues(args))
    if (offset < args[index].size()) wipe(args[index].data() + offset, args[index].size() - offset);
  if (parsed.outcome == ParseOutcome::Help) {
    sys.console.writeErr(usage(program));
    return 0;
  }
  if (parsed.outcome == ParseOutcome::Error) {
    sys.console.writeErr(parsed.error + "\n" + usage(program));
    return 2;
  }
  CommandLine& cl = parsed.values;

  Logger log(sys.console, sys.clock, sys.console.outputIsJournal());
  const std::string path = configPath(sys.configDir, sys.pathSeparator);
  auto loaded = loadConfig(sys.files, sys.secrets, path);
  if (!loaded) {
    wipe(cl.token);
    return fatal(log, sys.console, loaded.error().message());
  }
  config& remembered = *loaded;
  LineReader own(sys.console);
  LineReader& in = sys.input ? *sys.input : own;

  std::string server =
      !cl.server.empty() ? cl.server
      : !remembered.Server.empty()
          ? remembered.Server
          : ask(in, sys.console, std::string("Velquor address (like ") + kExampleAddress + "): ", false);
  std::string answer = !cl.token.empty() || !remembered.Token.empty()
                           ? std::string()
                           : ask(in, sys.console, "The key from Velquor: ", true);
  const signer::AccessKey token(!cl.token.empty()           ? cl.token
                                : !remembered.Token.empty() ? remembered.Token
                                                            : answer);
  wipe(cl.token);
  wipe(remembered.Token);
  wipe(answer);
  while (!server.empty() && server.back() == '/') server.pop_back();

  if (!addressAllowed(server))
    return fatal(log, sys.console, "the address must start with https://", {{"address", server}});

  if (auto saved = saveConfig(path, server, token.key(), sys.files, sys.secrets); !saved)
    log.warn("couldn't save the settings for next time", {{"err", saved.error()}});

  NoServiceManager none;
  ServiceManager& manager = sys.service ? *sys.service : none;
  sys.store.setLogger(&log);
  Result<KeyAndCertificate> source = !cl.certFile.empty()
                                         ? fromFiles(cl.certFile, cl.keyFile, sys.files, sys.keys)
                                         : keys::fromStore(cl.cert, sys.store, sys.clock);
  Context ctx;
  std::shared_ptr<void> arrangement;
  if (!source && source.error().is(keys::kNoCertificate) && manager.present()) {
    // Run as a service, the program may well start before the token, its
    // reader or pcscd is ready: it waits for it, looking again every turn.
    arrangement = sys.signals.cancelOnSignal(ctx);
    manager.ready();
    log.warn(source.error().message());
    manager.status("waiting for the token: " + source.error().message());
    const auto every = cl.every == std::chrono::nanoseconds::zero() ? std::chrono::seconds(5) : cl.every;
    signer::ContextTimer timer;
    while (!source && source.error().is(keys::kNoCertificate)) {
      if (signer::waitAlive(ctx, timer, every, &manager)) {
        manager.stopping();
        return 0;
      }
      manager.alive();
      source = keys::fromStore(cl.cert, sys.store, sys.clock);
    }
  }
  if (!source) {
    manager.stopping();
    return fatal(log, sys.console, source.error().message());
  }

  const Certificate& cert = source->certificate;
  log.info("signing with", {{"certificate", nameString(cert.subject)}, {"valid until", formatDateUtc(cert.notAfter)}});

  if (!arrangement) arrangement = sys.signals.cancelOnSignal(ctx);
  manager.ready();

  signer::Options opts;
  opts.Server = server;
  opts.Token = token;
  opts.Every = cl.every;
  opts.Log = &log;
  opts.Http = &sys.http;
  opts.Random = &sys.random;
  opts.Manager = &manager;

  auto ran = signer::Run(ctx, *source->signer, cert, opts);
  manager.stopping();
  if (!ran) {
    if (ran.error().is(signer::kRefused)) (void)saveConfig(path, server, "", sys.files, sys.secrets);
    return fatal(log, sys.console, ran.error().message());
  }
  return 0;
}

}  // namespace velquor::app
