// The program on Windows: the real platform handed to the front end, with
// the command line taken as UTF-16 and handed on as UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/windows/crypto_bcrypt.hpp"
#include "platform/windows/http_winhttp.hpp"
#include "platform/windows/store_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace velquor;
  // No DLL is looked for in the current directory (LoadLibrary's own search).
  ::SetDllDirectoryW(L"");
  // The console's code pages belong to its window and stay as they are:
  // console text goes through WriteConsoleW and ReadConsoleW, pipes and
  // files take UTF-8.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(windows::utf8(argv[i]));

  windows::WinEnvironment env;
  windows::WinFileSystem files;
  windows::WinConsole console;
  windows::WinSignals signals;
  windows::WinClock clock;
  windows::WinRandom random;
  windows::BcryptKeys keys;
  windows::DpapiSecrets secrets;
  windows::WindowsStore store;
  auto http = windows::WinHttpTransport::create("velquor-signer/" VELQUOR_VERSION);
  if (!http) {
    console.writeErr("velquor-signer: " + http.error().message() + "\n");
    return 1;
  }
  LineReader input(console);
  System sys{env,   files, secrets, console, signals, clock, **http, random, keys, store,
             windows::configDir(env), '\\', &input};
  return app::run(args, sys);
}
