#pragma once
// A system library loaded from the system directory only, at first use, and
// its functions looked up by name when first called. A static import of a
// library that is not a KnownDLL would be found in the program's folder
// first, where anyone could have put a copy.
#include <windows.h>

#include <map>
#include <string>

#include "core/error.hpp"

namespace velquor::windows {

class SystemLibrary {
 public:
  explicit SystemLibrary(std::wstring name) : name_(std::move(name)) {}
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // The loaded module (for its message table), once a function was found.
  HMODULE module() const { return module_; }

  // The function, or an error that names the library or the function.
  template <class F>
  Result<F*> function(const char* name) {
    auto p = lookup(name);
    if (!p) return fail(p.error());
    return reinterpret_cast<F*>(reinterpret_cast<void*>(*p));
  }

 private:
  Result<FARPROC> lookup(const char* name);
  std::wstring name_;
  HMODULE module_ = nullptr;
  DWORD loadError_ = 0;
  std::map<std::string, FARPROC> found_;
};

// Points to at the library's function of that name.
template <class F>
Status bind(SystemLibrary& lib, F*& to, const char* name) {
  auto f = lib.function<F>(name);
  if (!f) return fail(f.error());
  to = *f;
  return {};
}

}  // namespace velquor::windows
