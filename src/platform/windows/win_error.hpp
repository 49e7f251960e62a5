#pragma once
// Text at the Windows boundary, and system errors as the conventions give
// them: the system's own message for the code, else "winapi error #N".
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velquor::windows {

std::string utf8(std::wstring_view s);
std::wstring wide(std::string_view s);

// The message of a system code: U.S. English where the system has one, else
// its default language, line ends removed; from a module's own table when
// the code is that module's (WinHTTP).
std::string systemMessage(DWORD code, HMODULE from = nullptr);

// The same, or empty where the system has no text for the code.
std::string systemText(DWORD code, HMODULE from = nullptr);

// "prefix: message" (or the message alone), keeping the code.
Error winError(std::string_view prefix, DWORD code);

// "call: 0x…" for a CNG status (NTSTATUS), which has no message of its own
// through FormatMessageW, keeping the status as the code.
Error statusError(std::string_view call, LONG status);

}  // namespace velquor::windows
