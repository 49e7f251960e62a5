// The program on Windows: the real platform handed to the front end, with
// the command line taken as UTF-16 and handed on as UTF-8.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/flags.hpp"
#include "platform/windows/crypto_bcrypt.hpp"
#include "platform/windows/http_winhttp.hpp"
#include "platform/windows/pins_windows.hpp"
#include "platform/windows/service_windows.hpp"
#include "platform/windows/secrets_windows.hpp"
#include "platform/windows/store_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace velquor;
  // Libraries come from the system folder alone, also those that system
  // libraries load by name: never the program's folder (Downloads, for the
  // ZIP's copy) nor the current one.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  // The console's code pages belong to its window and stay as they are:
  // console text goes through WriteConsoleW and ReadConsoleW, pipes and
  // files take UTF-8.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(windows::utf8(argv[i]));
  {
    // Another process can read the command line for as long as the program
    // runs: the -token values are kept only in the copy above.
    std::vector<app::ArgumentSpan> spans;
    for (auto s : app::tokenValues(std::span(args).subspan(args.empty() ? 0 : 1))) {
      ++s.index;
      spans.push_back(s);
      std::wstring_view arg = argv[s.index];
      for (std::size_t k = s.offset; k < arg.size(); ++k) argv[s.index][k] = L' ';
    }
    if (wchar_t* line = ::GetCommandLineW()) {
      std::u16string copy(reinterpret_cast<const char16_t*>(line), std::wcslen(line));
      app::blankWindowsTokens(copy, spans);
      std::memcpy(line, copy.data(), copy.size() * sizeof(wchar_t));
    }
  }

  // The program itself, over the console or, as a service, the Event Log.
  const auto program = [&args](Console& console, Signals& signals, ServiceManager* manager) {
    windows::WinEnvironment env;
    windows::WinFileSystem files;
    windows::WinClock clock;
    windows::WinRandom random;
    windows::BcryptKeys keys;
    windows::DpapiSecrets secrets;
    windows::WindowsStore store;
    windows::WindowsPins pins(env);
    keys::PinPolicy policy(std::make_unique<keys::PinRecord>(&files, random, windows::pinRecordPath(env)),
                           windows::describeToken, false);
    store.setPins(&pins, &policy);
    auto http = windows::WinHttpTransport::create("velquor-signer/" VELQUOR_VERSION);
    if (!http) {
      console.writeErr("velquor-signer: " + http.error().message() + "\n");
      return 1;
    }
    LineReader input(console);
    System sys{env,   files, secrets, console, signals, clock, **http, random, keys, store,
               windows::configDir(env), '\\', &input, manager};
    return app::run(args, sys);
  };
  // Started by the Service Control Manager: no console and no standard
  // handles, which every console run has. Only then is the dispatcher
  // called, so a console run never waits on it.
  if (windows::startedAsService()) {
    const auto status = windows::runAsService(
        [&](Console& console, Signals& signals, ServiceManager& manager) { return program(console, signals, &manager); });
    if (status) return *status;
    // Not the SCM's after all (a process started detached): an ordinary run.
  }
  windows::WinConsole console;
  windows::WinSignals signals;
  return program(console, signals, nullptr);
}
