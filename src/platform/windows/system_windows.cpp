#include "platform/windows/system_windows.hpp"

// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/wipe.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

Error fileError(const char* op, const std::string& path, DWORD code) {
  return Error::system(std::string(op) + " " + path + ": " + systemMessage(code), static_cast<std::int64_t>(code));
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

// A console takes UTF-16 (whatever its code page); a pipe or a file the
// UTF-8 bytes as they are.
void writeHandle(DWORD which, std::string_view s) {
  const HANDLE h = ::GetStdHandle(which);
  if (isConsole(h)) {
    const std::wstring w = wide(s);
    DWORD n = 0;
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

}  // namespace

std::optional<std::string> WinEnvironment::get(const char* name) {
  const std::wstring w = wide(name);
  const DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(got);
  return utf8(value);
}

namespace {

// The value of "NAME=value" cleared in place when NAME is name (any case, as
// Windows reads it).
std::string narrowed(std::string_view s) { return std::string(s); }
std::string narrowed(std::wstring_view s) { return utf8(s); }

template <typename Char>
void clearEntries(Char** entries, std::string_view name) {
  for (; entries && *entries; ++entries) {
    std::basic_string_view<Char> entry(*entries);
    const auto eq = entry.find(Char('='));
    if (eq == entry.npos || eq == 0 || !text::equalFold(narrowed(entry.substr(0, eq)), name)) continue;
    wipe(*entries + eq + 1, (entry.size() - eq - 1) * sizeof(Char));
  }
}

}  // namespace

// The C runtime keeps copies of its own (_wenviron, and _environ once made):
// each value cleared where it lies, then the entries and the process's own
// variable removed.
void WinEnvironment::forget(const char* name) {
  const std::wstring w = wide(name);
  clearEntries<wchar_t>(_wenviron, name);
  clearEntries<char>(_environ, name);
  (void)_wputenv_s(w.c_str(), L"");  // an empty value removes the entry; a failure leaves only zeros
  ::SetEnvironmentVariableW(w.c_str(), nullptr);
}

Result<std::string> WinFileSystem::readFile(const std::string& path) {
  Handle f(::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(fileError("open", path, ::GetLastError()));
  // A pipe or a device could keep a read waiting for ever.
  if (::GetFileType(f.get()) != FILE_TYPE_DISK) return fail("read " + path + ": not a plain file");
  LARGE_INTEGER size{};
  std::string out;
  // Sized once from the file's length: a key file's text leaves no copy behind.
  if (::GetFileSizeEx(f.get(), &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) <= kMaxFileBytes)
    out.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  char buf[8192];
  for (;;) {
    if (out.size() > kMaxFileBytes) {
      wipe(out);
      return fail(fileError("read", path, ERROR_FILE_TOO_LARGE));
    }
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      wipe(buf, sizeof buf);
      wipe(out);
      return fail(fileError("read", path, err));
    }
    if (n == 0) break;
    appendWiping(out, std::string_view(buf, n));
  }
  wipe(buf, sizeof buf);
  return out;
}

// The profile's own access rights guard the settings folder.
Result<std::string> WinFileSystem::readOwnFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    const auto code = static_cast<DWORD>(text.error().code());
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return fail(Error::system(kNotFound, text.error().message(), code));
  }
  return text;
}

Result<std::shared_ptr<void>> WinFileSystem::lockFile(const std::string& path) {
  auto file = std::make_shared<Handle>(::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!*file) return fail(fileError("open", path, ::GetLastError()));
  // The whole file, waited for; the system lets go when the handle closes,
  // also when the process dies holding it.
  OVERLAPPED at{};
  if (!::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
    return fail(fileError("lock", path, ::GetLastError()));
  return std::shared_ptr<void>(std::move(file));
}

Status WinFileSystem::createDirs(const std::string& path, unsigned) {
  const std::wstring w = wide(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(fileError("mkdir", path, ERROR_DIRECTORY));
  }
  if (const auto cut = path.find_last_of("\\/"); cut != std::string::npos && cut > 0 && path[cut - 1] != ':')
    if (auto parent = createDirs(path.substr(0, cut), 0); !parent) return parent;
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(fileError("mkdir", path, ::GetLastError()));
  return {};
}

Status WinFileSystem::replaceFile(const std::string& path, std::string_view data, unsigned) {
  // The folder's own access rights (the user's profile) guard the file.
  wchar_t suffix[32];
  ::swprintf(suffix, 32, L".%lu.%lu.tmp", ::GetCurrentProcessId(), ::GetTickCount());
  const std::wstring target = wide(path), temp = target + suffix;
  {
    Handle f(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(fileError("open", path, ::GetLastError()));
    // Closed before it is deleted: opened for no sharing, it cannot be
    // deleted while this handle is open.
    const auto drop = [&](const char* op, DWORD err) {
      f.close();
      ::DeleteFileW(temp.c_str());
      return fail(fileError(op, path, err));
    };
    std::string_view rest = data;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteFile(f.get(), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr))
        return drop("write", ::GetLastError());
      rest.remove_prefix(n);
    }
    if (!::FlushFileBuffers(f.get())) return drop("write", ::GetLastError());
  }
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return fail(fileError("rename", path, err));
  }
  return {};
}

void WinConsole::writeOut(std::string_view s) { writeHandle(STD_OUTPUT_HANDLE, s); }
void WinConsole::writeErr(std::string_view s) { writeHandle(STD_ERROR_HANDLE, s); }

std::size_t WinConsole::read(char* buf, std::size_t n) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (pending_.empty() && isConsole(in)) {
    // Typed text comes as UTF-16; a surrogate pair is kept whole.
    wchar_t w[1024];
    DWORD got = 0;
    if (!::ReadConsoleW(in, w, 1023, &got, nullptr) || got == 0) return 0;
    if (got > 0 && w[got - 1] >= 0xD800 && w[got - 1] <= 0xDBFF) {
      DWORD more = 0;
      if (::ReadConsoleW(in, w + got, 1, &more, nullptr)) got += more;
    }
    pending_ = utf8(std::wstring_view(w, got));
    wipe(w, sizeof w);
  }
  if (!pending_.empty()) {
    const std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    wipe(pending_.data(), k);  // it may be a PIN
    pending_.erase(0, k);
    return k;
  }
  DWORD got = 0;
  if (!::ReadFile(in, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
  return got;
}

bool WinConsole::inputIsTerminal() { return isConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

std::shared_ptr<void> WinConsole::echoOff() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode) || !::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
    return nullptr;
  return std::shared_ptr<void>(nullptr, [in, mode](void*) { ::SetConsoleMode(in, mode); });
}

namespace {

// The one arrangement of the process: the handler runs on a thread of the
// system's, so it only cancels; for a close, log-off or shut-down it holds
// the process until the loop has returned, since Windows ends the process
// once the handler returns. The system calls handlers under its console
// lock, and SetConsoleCtrlHandler takes that lock too: so the loop is marked
// done before the handler is unregistered, never after. And the process does
// not end while a handler's thread is still on its way out: under Wine a
// thread's end racing the process's end can crash it.
struct Arrangement {
  Context* ctx = nullptr;
  HANDLE done = nullptr;         // set when the loop has returned; never closed, a handler may wait on it
  std::vector<HANDLE> handlers;  // the threads a handler ran on
};
std::mutex gMu;
Arrangement gArrangement;

BOOL WINAPI onControl(DWORD event) {
  HANDLE done = nullptr;
  {
    std::lock_guard lock(gMu);
    if (!gArrangement.ctx) return FALSE;
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                          0))
      gArrangement.handlers.push_back(self);
    gArrangement.ctx->cancel();
    done = gArrangement.done;
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(done, INFINITE);
  return TRUE;
}

}  // namespace

std::shared_ptr<void> WinSignals::cancelOnSignal(Context& ctx) {
  {
    std::lock_guard lock(gMu);
    if (!gArrangement.done) gArrangement.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::ResetEvent(gArrangement.done);
    gArrangement.ctx = &ctx;
  }
  ::SetConsoleCtrlHandler(onControl, TRUE);
  return std::shared_ptr<void>(nullptr, [](void*) {
    {
      std::lock_guard lock(gMu);
      gArrangement.ctx = nullptr;
      ::SetEvent(gArrangement.done);
    }
    // Returns once no handler runs: the system holds its lock while one does.
    ::SetConsoleCtrlHandler(onControl, FALSE);
    std::vector<HANDLE> handlers;
    {
      std::lock_guard lock(gMu);
      handlers.swap(gArrangement.handlers);
    }
    for (const HANDLE h : handlers) {
      ::WaitForSingleObject(h, 5'000);
      ::CloseHandle(h);
    }
  });
}

LocalTime WinClock::now() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::int64_t unixMillis = static_cast<std::int64_t>(ticks / 10'000) - 11'644'473'600'000LL;
  // The offset in force now, summer time included.
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = ::GetTimeZoneInformation(&tz);
  LONG bias = tz.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
  return {unixMillis, static_cast<std::int32_t>(-bias * 60)};
}

Status WinRandom::fill(std::span<std::uint8_t> out) {
  auto gen = bcrypt_.function<decltype(::BCryptGenRandom)>("BCryptGenRandom");
  if (!gen) return fail(gen.error());
  const NTSTATUS st = (*gen)(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return fail(statusError("BCryptGenRandom", st));
  return {};
}

std::optional<std::string> configDir(Environment& env) {
  auto dir = env.get("AppData");
  if (!dir || dir->empty()) return std::nullopt;
  return dir;
}

}  // namespace velquor::windows
