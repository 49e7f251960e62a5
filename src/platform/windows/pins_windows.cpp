/*
 * Fetches the login PIN and the signing PIN for use without a prompt, each from a file named by an
 * environment variable or else from a generic credential in the Windows Credential Manager. Both
 * sources meet in fileOrCredential, where a named file takes the credential's place altogether. A
 * file is opened once, and its type, owner, access list and size are checked on that handle before
 * a byte is read. Buffers that held the PIN are wiped once the result has been built.
 */
#include "platform/windows/pins_windows.hpp"

// windows.h first: the others build on it.
#include <aclapi.h>
#include <sddl.h>
#include <wincred.h>
#include <windows.h>

#include <memory>

#include "core/text.hpp"
#include "core/wipe.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

// These are lookup keys: under a changed name, a credential already stored would read as no PIN at
// all rather than as an error.
constexpr const wchar_t* kCredential = L"velquor-signer.pin";
constexpr const wchar_t* kSignCredential = L"velquor-signer.sign-pin";
constexpr DWORD kMaxPinFileBytes = 4096;
struct LocalFreeOwner {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The account's name as Windows shows it ("NT AUTHORITY\SYSTEM"), else its SID.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  // The lookup fails for a SID with no account behind it, such as a deleted user's, so the SID's
  // text form is the fallback.
  if (::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use))
    return d > 0 && domain[0] ? utf8(domain) + "\\" + utf8(name) : utf8(name);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an account";
  std::unique_ptr<void, LocalFreeOwner> owned(text);
  return utf8(text);
}

// This process's user, the one account a PIN file may be open to.
Result<std::vector<std::uint8_t>> processUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail(winError("OpenProcessToken", ::GetLastError()));
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // The first call is expected to fail and only report the size needed. If it reports none, one
  // byte keeps the buffer valid and the second call supplies the error.
  std::vector<std::uint8_t> buf(size ? size : 1);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size))
    return fail(winError("GetTokenInformation(TokenUser)", ::GetLastError()));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  const DWORD sidSize = ::GetLengthSid(user->User.Sid);
  // The SID in TOKEN_USER points into buf, which ends with this function, so the caller gets bytes
  // of its own.
  std::vector<std::uint8_t> sid(sidSize);
  if (!::CopySid(sidSize, sid.data(), user->User.Sid)) return fail(winError("CopySid", ::GetLastError()));
  return sid;
}

}  // namespace

namespace {

// The name icacls takes: the account's, else "*SID".
std::string icaclsName(PSID sid) {
  std::string name = accountName(sid);
  return name.starts_with("S-1-") ? "*" + name : name;
}

}  // namespace

// Returns the first objection as a phrase that follows "the PIN file <path>", with an icacls
// command to mend it, or nullopt if there is none.
std::optional<std::string> notThisUsersAlone(const std::string& path, PSID owner, const ACL* dacl, PSID user) {
  const std::string quoted = "\"" + path + "\"";
  // An owner can rewrite the access list whatever it says, so another user's file is refused.
  // Administrators and LocalSystem pass as owners, but an access entry for Administrators is still
  // judged below.
  if (owner && !::EqualSid(owner, user) && !::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) &&
      !::IsWellKnownSid(owner, WinLocalSystemSid))
    return "is owned by " + accountName(owner) + ": it must be this account's own (icacls " + quoted +
           " /setowner \"%USERNAME%\")";
  const std::string mend = ": it must be open to this account alone (icacls " + quoted;
  const std::string grant = " /inheritance:r /grant:r \"%USERNAME%:R\")";
  // A null list grants everyone full access. An empty one grants nobody anything, and passes
  // through the loop without objection.
  if (!dacl) return "can be read by everyone (it has no access list)" + mend + grant;
  // Each right that lets another account read the PIN, change it, or give
  // itself either.
  static constexpr struct {
    ACCESS_MASK rights;
    const char* what;
  } kRights[] = {
      {FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED, "can be read by "},
      {FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE, "can be written by "},
      {WRITE_DAC, "lets its access list be changed by "},
      {WRITE_OWNER, "lets its owner be changed by "},
      {DELETE, "can be deleted by "},
  };
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) return "has an access list that cannot be read" + mend + grant;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside it, not for it
    // Deny entries only take rights away. They are not set off against allow entries, so an
    // allowed reader is reported even if a deny entry also covers it.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other kinds may lay out their fields differently, so the file is refused rather than the SID
    // misread.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      return "has an access entry of a kind not read here" + mend + grant;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // LocalSystem is the system itself, which reads any file whatever the
    // list says; Windows (and Wine) list it on every file of a profile.
    if (::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    // The first matching row words the message: full control, 0x1F01FF, contains FILE_READ_DATA
    // and is reported as "can be read by". An entry with only FILE_READ_ATTRIBUTES matches no row
    // and passes.
    for (const auto& r : kRights)
      if (allowed->Mask & r.rights)
        return r.what + accountName(sid) + mend + " /inheritance:r /remove \"" + icaclsName(sid) + "\"" + grant;
  }
  return std::nullopt;
}

// A variable set to nothing counts as unset, which leaves the credential as the source.
WindowsPins::WindowsPins(Environment& env) {
  if (auto named = env.get("VELQUOR_SIGNER_PIN_FILE"); named && !named->empty()) pinFile_ = named;
  if (auto named = env.get("VELQUOR_SIGNER_SIGN_PIN_FILE"); named && !named->empty()) signPinFile_ = named;
}

std::optional<std::string> pinRecordPath(Environment& env) {
  if (auto local = env.get("LOCALAPPDATA"); local && !local->empty()) return *local + "\\Velquor\\pin-refusals";
  return std::nullopt;
}

// A named file that fails is an error, never a reason to try the credential. Success with an empty
// optional means no PIN is stored.
Result<std::optional<UnattendedPin>> WindowsPins::fileOrCredential(const std::optional<std::string>& file,
                                                                   const wchar_t* credential) {
  if (!file) return fromCredential(credential);
  auto pin = fromFile(*file);
  if (!pin) return fail(pin.error());
  return std::optional<UnattendedPin>(std::move(*pin));
}

Result<std::optional<UnattendedPin>> WindowsPins::loginPin() { return fileOrCredential(pinFile_, kCredential); }
Result<std::optional<UnattendedPin>> WindowsPins::signPin() { return fileOrCredential(signPinFile_, kSignCredential); }

// The credential as cmdkey and the Credential Manager write it: the PIN in
// UTF-16.
Result<std::optional<UnattendedPin>> WindowsPins::fromCredential(const wchar_t* name) {
  const std::string source = "the credential " + utf8(name);
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(name, CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_NOT_FOUND) return std::optional<UnattendedPin>{};
    return fail(winError(source + ": CredReadW", err));
  }
  // Runs on every return below, wiping the PIN before the memory goes back. The view in text
  // points into this blob, so it must not outlive owner.
  struct Free {
    PCREDENTIALW c;
    ~Free() {
      if (c->CredentialBlob) wipe(c->CredentialBlob, c->CredentialBlobSize);
      ::CredFree(c);
    }
  } owner{cred};
  // Each UTF-16 unit takes two bytes: "1234" is 8 bytes, while a blob of 7 is refused.
  if (cred->CredentialBlobSize == 0 || cred->CredentialBlobSize % 2 != 0)
    return fail(source + " holds no PIN in the form cmdkey writes (UTF-16 text)");
  std::wstring_view text(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / 2);
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  std::string pin = utf8(text);
  UnattendedPin out{SecretText(pin), {source, false}};
  wipe(pin);
  // Reached by a blob of nothing but NULs, which the size check lets through.
  if (out.pin.empty()) return fail(source + " is empty");
  return std::optional<UnattendedPin>(std::move(out));
}

// The PIN file: a plain file, open to this account alone, one line.
Result<UnattendedPin> WindowsPins::fromFile(const std::string& path) {
  const std::string source = "the PIN file " + path;
  // READ_CONTROL lets the owner and access list be read through this handle. Sharing only reads
  // keeps others from opening the file to write or delete while it is checked and read.
  Handle file(::CreateFileW(wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(winError(source, ::GetLastError()));
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return fail(source + " is not a plain file");

  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD err = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                          &dacl, nullptr, &sd);
      err != ERROR_SUCCESS)
    return fail(winError(source + ": GetSecurityInfo", err));
  // owner and dacl point into this descriptor, so it must live until notThisUsersAlone has
  // returned.
  std::unique_ptr<void, LocalFreeOwner> ownedSd(sd);
  auto user = processUser();
  if (!user) return fail(user.error());
  if (auto why = notThisUsersAlone(path, owner, dacl, user->data())) return fail(source + " " + *why);

  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    return fail(winError(source + ": GetFileInformationByHandle", ::GetLastError()));
  // A nonzero high half means 4 GiB or more. Checking first bounds the allocation below.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMaxPinFileBytes)
    return fail(source + " is longer than a PIN can be");
  std::string text(info.nFileSizeLow, '\0');
  DWORD got = 0;
  if (!text.empty() && !::ReadFile(file.get(), text.data(), info.nFileSizeLow, &got, nullptr)) {
    wipe(text);
    return fail(winError(source, ::GetLastError()));
  }
  text.resize(got);
  // One line: the line end an editor adds is not part of the PIN.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Only one line end goes: "1234\r\n" becomes "1234", but "1234\n\n" keeps a newline.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  UnattendedPin out{SecretText(text), {path, true}};
  wipe(text);
  if (out.pin.empty()) return fail(source + " is empty");
  return out;
}

}  // namespace velquor::windows
