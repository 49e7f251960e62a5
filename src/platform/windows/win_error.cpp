/*
 * Converts text between UTF-16 and UTF-8 and turns Windows codes into errors. A system code gets
 * its words from a module's table if one is given, then from the system's, and falls back to its
 * number; a CNG status skips the tables and is shown in hex.
 */
#include "platform/windows/win_error.hpp"

#include <cstdio>

namespace velquor::windows {

std::string utf8(std::wstring_view s) {
  // Empty input returns early because the conversion call treats a length of zero as an error. The
  // first call only measures, the second fills; with the length given, no terminator is counted.
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

namespace {

std::string formatted(DWORD source, HMODULE from, DWORD code) {
  // Language 0 leaves the choice to the system, for when there is no U.S. English text.
  for (const DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, from,
                                     code, lang, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) continue;
    std::wstring_view message(text, n);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.remove_suffix(1);
    // Copied before LocalFree, since message only views the system's buffer.
    std::string out = utf8(message);
    ::LocalFree(text);
    if (!out.empty()) return out;
  }
  return {};
}

}  // namespace

std::string systemText(DWORD code, HMODULE from) {
  std::string text;
  if (from) text = formatted(FORMAT_MESSAGE_FROM_HMODULE, from, code);
  if (text.empty()) text = formatted(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  return text;
}

std::string systemMessage(DWORD code, HMODULE from) {
  std::string text = systemText(code, from);
  return text.empty() ? "winapi error #" + std::to_string(code) : text;
}

Error winError(std::string_view prefix, DWORD code) {
  std::string message = systemMessage(code);
  if (!prefix.empty()) message = std::string(prefix) + ": " + message;
  return Error::system(std::move(message), static_cast<std::int64_t>(code));
}

Error statusError(std::string_view call, LONG status) {
  char hex[16];
  // Through ULONG, so a negative status keeps its 32 bits: -1073741811 prints as c000000d and is
  // stored as the positive code 3221225485.
  std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(static_cast<ULONG>(status)));
  return Error::system(std::string(call) + ": 0x" + hex, static_cast<std::int64_t>(static_cast<ULONG>(status)));
}

}  // namespace velquor::windows
