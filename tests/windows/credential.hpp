#pragma once
// The store key's PIN as cmdkey writes it: a generic credential of this
// account, the PIN in UTF-16 without its NUL.
#include <windows.h>
#include <wincred.h>

#include <string_view>

namespace velquor::windows::testing {

inline bool writePinCredential(const wchar_t* name, std::wstring_view pin) {
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<wchar_t*>(name);
  cred.UserName = const_cast<wchar_t*>(L"pin");
  cred.CredentialBlobSize = static_cast<DWORD>(pin.size() * sizeof(wchar_t));
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(pin.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return ::CredWriteW(&cred, 0) != FALSE;
}

}  // namespace velquor::windows::testing
