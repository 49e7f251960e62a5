// Readies a Wine prefix for the end-to-end tests of the Windows program:
//   wine_prepare.exe root CA.pem           trusts a test CA (CurrentUser Root)
//   wine_prepare.exe seal CONTAINER NAME   a store seal, its key in a legacy CSP
//   wine_prepare.exe load DLL              LoadLibraryW's own search, for a control
//   wine_prepare.exe ctrl EXE EVENT        a console event delivered to each process
//                                          of that name as the system does: a thread
//                                          of its own at kernelbase's CtrlRoutine
//   wine_prepare.exe codepages OUT CMD     runs CMD in this console, with code page
//                                          437 set before; writes both pages to OUT
//   wine_prepare.exe message EXE OUT       the text event 1 of EXE's message table gives
//                                          for the insertion string "a line", as Event
//                                          Viewer shows it, into OUT
//   wine_prepare.exe wait SECONDS          does nothing that long: a plain process that
//                                          keeps the session, and its services, alive
//   wine_prepare.exe cmdline EXE OUT       the command line of each process of that
//                                          name, as another program reads it (from the
//                                          process's PEB), one per line in UTF-8
// Wine's certutil adds nothing, so the CA goes in through crypt32 itself.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>
#include <wincred.h>
#include <winternl.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "credential.hpp"
#include "store_seal.hpp"

namespace {

int deliverOnce(const std::wstring& exe, DWORD event) {
  auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (!routine) return 1;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int delivered = 0;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, exe.c_str()) != 0) continue;
    HANDLE p = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, e.th32ProcessID);
    if (!p) continue;
    HANDLE t = ::CreateRemoteThread(p, nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0,
                                    nullptr);
    if (t) {
      ++delivered;
      ::CloseHandle(t);
    }
    ::CloseHandle(p);
  }
  ::CloseHandle(snap);
  return delivered > 0 ? 0 : 1;
}

// Once here no thread could be started in the program (the third event, right
// after the run before it ended): tried again, for up to 2 s.
int deliver(const std::wstring& exe, DWORD event) {
  for (int round = 0; round < 10; ++round) {
    if (deliverOnce(exe, event) == 0) return 0;
    ::Sleep(200);
  }
  return 1;
}

int commandLines(const std::wstring& exe, const std::wstring& out) {
  using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return 1;
  std::string lines;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, exe.c_str()) != 0) continue;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
    if (!p) continue;
    PROCESS_BASIC_INFORMATION info{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS params{};
    SIZE_T got = 0;
    if (query(p, ProcessBasicInformation, &info, sizeof info, nullptr) == 0 &&
        ::ReadProcessMemory(p, info.PebBaseAddress, &peb, sizeof peb, &got) &&
        ::ReadProcessMemory(p, peb.ProcessParameters, &params, sizeof params, &got)) {
      std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
      if (::ReadProcessMemory(p, params.CommandLine.Buffer, line.data(), params.CommandLine.Length, &got)) {
        const int n =
            ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), n, nullptr, nullptr);
        lines += utf8 + "\n";
      }
    }
    ::CloseHandle(p);
  }
  ::CloseHandle(snap);
  if (lines.empty()) return 1;
  std::FILE* f = _wfopen(out.c_str(), L"wb");
  if (!f) return 1;
  std::fwrite(lines.data(), 1, lines.size(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}

int codePagesAround(const std::wstring& out, std::wstring command) {
  ::SetConsoleCP(437);
  ::SetConsoleOutputCP(437);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
  ::WaitForSingleObject(pi.hProcess, 60'000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::FILE* f = _wfopen(out.c_str(), L"w");
  if (!f) return 1;
  std::fprintf(f, "input %u output %u", ::GetConsoleCP(), ::GetConsoleOutputCP());
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"root") {
    std::ifstream f(argv[2], std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string pem = s.str();
    BYTE der[8192];
    DWORD len = sizeof der;
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der, &len,
                                nullptr, nullptr)) {
      std::fprintf(stderr, "wine_prepare: not a PEM certificate\n");
      return 1;
    }
    HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
    const bool ok = root && ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, len,
                                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (root) ::CertCloseStore(root, 0);
    return ok ? 0 : 1;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"load") return ::LoadLibraryW(argv[2]) ? 0 : 1;
  if (argc == 4 && std::wstring(argv[1]) == L"ctrl") return deliver(argv[2], std::wcstoul(argv[3], nullptr, 10));
  if (argc == 4 && std::wstring(argv[1]) == L"codepages") return codePagesAround(argv[2], argv[3]);
  if (argc == 4 && std::wstring(argv[1]) == L"cmdline") return commandLines(argv[2], argv[3]);
  if (argc == 4 && std::wstring(argv[1]) == L"message") {
    HMODULE exe = ::LoadLibraryExW(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!exe) return 1;
    const wchar_t* strings[] = {L"a line"};
    wchar_t text[256] = {};
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe, 1, 0x409, text,
                                     256, reinterpret_cast<va_list*>(const_cast<wchar_t**>(strings)));
    if (n == 0) return 1;
    std::FILE* f = _wfopen(argv[3], L"wb");  // the text's own line break, as it is
    if (!f) return 1;
    std::fprintf(f, "%ls", text);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"wait") {
    ::Sleep(std::wcstoul(argv[2], nullptr, 10) * 1000);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"control") {
    // What sc control does, which Wine's sc lacks.
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager ? ::OpenServiceW(manager, argv[2], SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE) : nullptr;
    SERVICE_STATUS status{};
    const bool ok = service && ::ControlService(service, std::wcstoul(argv[3], nullptr, 10), &status);
    if (!ok) std::fprintf(stderr, "wine_prepare: ControlService: %lu\n", ::GetLastError());
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    return ok ? 0 : 1;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"seal") return addSealToMyStore(argv[2], argv[3], true) ? 0 : 1;
  if (argc == 3 && std::wstring(argv[1]) == L"unseal") return removeSealFromMyStore(argv[2]) ? 0 : 1;
  if (argc == 3 && std::wstring(argv[1]) == L"credential") {
    // The store key's PIN as cmdkey writes it ("-": none).
    const std::wstring pin = argv[2];
    if (pin == L"-")
      return ::CredDeleteW(L"velquor-signer.pin", CRED_TYPE_GENERIC, 0) || ::GetLastError() == ERROR_NOT_FOUND ? 0 : 1;
    return velquor::windows::testing::writePinCredential(L"velquor-signer.pin", pin) ? 0 : 1;
  }
  std::fprintf(
      stderr,
      "usage: wine_prepare.exe root CA.pem | seal CONTAINER NAME | unseal CONTAINER | load DLL | ctrl EXE EVENT | "
      "codepages OUT CMD | cmdline EXE OUT | message EXE OUT | wait SECONDS | credential PIN|- | "
      "control SERVICE CODE\n");
  return 2;
}
