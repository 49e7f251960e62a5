#include "app/app.hpp"

#include "app/address.hpp"
#include "app/flags.hpp"
#include "app/settings.hpp"
#include "app/token_wait.hpp"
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

// Logs at ERROR, leaves the reason as a service manager's last status,
// waits for Enter, and gives the status to end with.
int fatal(Logger& log, Console& console, ServiceManager* manager, std::string_view msg,
          std::initializer_list<Attr> attrs = {}) {
  log.error(msg, attrs);
  if (manager) manager->status(msg);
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

// The address and the access key the run works with, and where they are
// remembered.
struct Settled {
  std::string server;
  signer::AccessKey token;
  std::string path;
  std::optional<Error> untrusted;  // why the settings are neither read nor written
};

// Each of the address and the key given, remembered or asked for, in that
// order; the address checked; both saved for next time. Nothing when the
// run must end (the error logged): it ends with status 1.
std::optional<Settled> settle(CommandLine& cl, System& sys, Logger& log, ServiceManager& manager) {
  const std::string path = configPath(sys.configDir, sys.pathSeparator);
  // Settings another user could have planted or changed are not read (the
  // run goes on as with none) and never written.
  auto loaded = loadConfig(sys.files, sys.secrets, path);
  std::optional<Error> untrusted;
  if (!loaded) {
    log.warn("ignored the settings", {{"err", loaded.error()}});
    untrusted = loaded.error();
    loaded = config{};
  }
  config& remembered = *loaded;
  LineReader own(sys.console);
  LineReader& in = sys.input ? *sys.input : own;
  // Run by a service manager with no terminal, nobody can answer a prompt:
  // it would only reach the journal, and the run go on with nothing.
  const char* missing = nullptr;
  if (manager.present() && !sys.console.inputIsTerminal()) {
    if (cl.server.empty() && remembered.Server.empty())
      missing =
          "no Velquor address is given or remembered, and nobody can be asked for one here: run velquor-signer "
          "once in a console to give it, or give -server in the service's options";
    else if (cl.token.empty() && remembered.Token.empty())
      missing =
          "no key from Velquor is given or remembered, and nobody can be asked for one here: run velquor-signer "
          "once in a console to give it, or give it in VELQUOR_SIGNER_TOKEN in the service's environment";
  }
  if (missing) {
    wipe(cl.token);
    wipe(remembered.Token);
    fatal(log, sys.console, &manager, missing);
    return std::nullopt;
  }

  std::string server =
      !cl.server.empty() ? cl.server
      : !remembered.Server.empty()
          ? remembered.Server
          : ask(in, sys.console, std::string("Velquor address (like ") + kExampleAddress + "): ", false);
  std::string answer = !cl.token.empty() || !remembered.Token.empty()
                           ? std::string()
                           : ask(in, sys.console, "The key from Velquor: ", true);
  Settled s{{},
            signer::AccessKey(!cl.token.empty()           ? cl.token
                              : !remembered.Token.empty() ? remembered.Token
                                                          : answer),
            path,
            untrusted};
  wipe(cl.token);
  wipe(remembered.Token);
  wipe(answer);
  while (!server.empty() && server.back() == '/') server.pop_back();

  if (!addressAllowed(server)) {
    fatal(log, sys.console, &manager, "the address must start with https://", {{"address", server}});
    return std::nullopt;
  }
  if (s.untrusted)
    log.warn("couldn't save the settings for next time", {{"err", *s.untrusted}});
  else if (auto saved = saveConfig(path, server, s.token.key(), sys.files, sys.secrets); !saved)
    log.warn("couldn't save the settings for next time", {{"err", saved.error()}});
  s.server = std::move(server);
  return s;
}

// The key and its certificate, from the files or from the store. Run by a
// service manager, a store that shows no certificate yet is waited for,
// signals armed and the manager told the program is up. Nothing when a
// stop came while waiting.
std::optional<Result<KeyAndCertificate>> openKeySource(const CommandLine& cl, System& sys, Logger& log,
                                                       ServiceManager& manager, Context& ctx,
                                                       std::shared_ptr<void>& arrangement) {
  sys.store.setLogger(&log);
  auto look = [&] { return keys::fromStore(cl.cert, sys.store, sys.clock); };
  Result<KeyAndCertificate> source =
      !cl.certFile.empty() ? fromFiles(cl.certFile, cl.keyFile, sys.files, sys.keys) : look();
  // Used all the same, as ssh would not: said at every start until mended.
  if (source && !cl.certFile.empty())
    if (auto who = sys.files.othersMayRead(cl.keyFile))
      log.warn("the key file can be read by others", {{"file", cl.keyFile}, {"readable by", *who}});
  if (source || !source.error().is(keys::kNoCertificate) || !manager.present()) return source;
  arrangement = sys.signals.cancelOnSignal(ctx);
  manager.ready();
  signer::ContextTimer timer;
  const auto every = cl.every == std::chrono::nanoseconds::zero() ? signer::kDefaultEvery : cl.every;
  return waitForToken(ctx, std::move(source), look, {log, manager, timer, every});
}

// The signing loop until a stop (status 0) or an error that needs the user
// (status 1; a refused key is forgotten first).
int sign(const Context& ctx, const Settled& s, KeyAndCertificate first, System& sys, Logger& log,
         ServiceManager& manager, const CommandLine& cl) {
  signer::Options opts;
  opts.Server = s.server;
  opts.Token = s.token;
  opts.Every = cl.every;
  opts.Log = &log;
  opts.Http = &sys.http;
  opts.Random = &sys.random;
  opts.Manager = &manager;
  opts.Clock = &sys.clock;

  // Found again at a reload, and a store's choice now and then: a
  // renewal is taken up without a restart.
  FileKeySource files(cl.certFile, cl.keyFile, sys.files, sys.keys);
  keys::StoreKeySource store(cl.cert, sys.store, sys.clock);
  KeySource& source = cl.certFile.empty() ? static_cast<KeySource&>(store) : files;
  auto ran = signer::Run(ctx, source, std::move(first), opts);
  manager.stopping();
  if (!ran) {
    // A refused key is forgotten, so the next start asks for a new one. A
    // write that fails says nothing: the start said already that the
    // settings could not be saved.
    if (ran.error().is(signer::kRefused) && !s.untrusted)
      (void)saveConfig(s.path, s.server, "", sys.files, sys.secrets);
    return fatal(log, sys.console, &manager, ran.error().message());
  }
  return 0;
}

}  // namespace

int run(std::span<std::string> argv, System& sys) {
  const std::string program = argv.empty() ? "velquor-signer" : argv[0];
  const auto args = argv.empty() ? argv : argv.subspan(1);
  std::string fromEnv = sys.env.get("VELQUOR_SIGNER_TOKEN").value_or("");
  sys.env.forget("VELQUOR_SIGNER_TOKEN");
  auto parsed = parseCommandLine(args, fromEnv);
  wipe(fromEnv);
  // From here on the key is held in one place, the AccessKey of settle.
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
  NoServiceManager none;
  ServiceManager& manager = sys.service ? *sys.service : none;
  const auto settled = settle(cl, sys, log, manager);
  if (!settled) {
    manager.stopping();
    return 1;
  }

  Context ctx;
  std::shared_ptr<void> arrangement;
  auto source = openKeySource(cl, sys, log, manager, ctx, arrangement);
  if (!source) {
    manager.stopping();
    return 0;
  }
  if (!*source) {
    manager.stopping();
    return fatal(log, sys.console, &manager, source->error().message());
  }

  const Certificate& cert = (*source)->certificate;
  log.info("signing with", {{"certificate", nameString(cert.subject)}, {"valid until", formatDateUtc(cert.notAfter)}});
  if (!arrangement) arrangement = sys.signals.cancelOnSignal(ctx);
  manager.ready();
  return sign(ctx, *settled, std::move(**source), sys, log, manager, cl);
}

}  // namespace velquor::app
