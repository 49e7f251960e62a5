/*
 * Loads the library at the first lookup and remembers the outcome: found functions are answered
 * from the map, and a failed load keeps its error code, so later lookups repeat that error without
 * loading again.
 */
#include "platform/windows/system_library.hpp"

#include "platform/windows/win_error.hpp"

namespace velquor::windows {

SystemLibrary::~SystemLibrary() {
  if (module_) ::FreeLibrary(module_);
}

Result<FARPROC> SystemLibrary::lookup(const char* name) {
  if (const auto it = found_.find(name); it != found_.end()) return it->second;
  if (!module_ && loadError_ == 0) {
    module_ = ::LoadLibraryExW(name_.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) loadError_ = ::GetLastError();
  }
  if (!module_) return fail(winError(utf8(name_), loadError_));
  FARPROC p = ::GetProcAddress(module_, name);
  if (!p) return fail(winError(utf8(name_) + ": " + name, ::GetLastError()));
  found_[name] = p;
  return p;
}

}  // namespace velquor::windows
