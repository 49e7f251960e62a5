// A stand-in for a system library, planted beside the program or in its
// working folder: when loaded, it leaves a mark named after itself in the
// folder that VELQUOR_PLANTED_MARKS names, and it exports nothing useful.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  if (!::GetEnvironmentVariableW(L"VELQUOR_PLANTED_MARKS", dir, MAX_PATH)) return TRUE;
  ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring name(path);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  const std::wstring mark = std::wstring(dir) + L"\\loaded-" + name;
  HANDLE f = ::CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
  return TRUE;
}
