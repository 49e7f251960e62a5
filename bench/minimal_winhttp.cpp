// The least a Windows client of the workspace can do, to set the Windows
// program's own cost beside under the same Wine: the same register, list and
// posts through WinHTTP, each digest signed through CNG. No clearing of
// memory, no checks beyond the answer's status. "keep" holds one connection
// and reads each answer to its end (so WinHTTP reuses it); "fresh" makes a
// connection per request. Once the pass is done it prints "done
// documents=N" and waits for the end of its input, so that its CPU can be
// read from /proc as the program's is.
//
//   minimal_winhttp keep|fresh BASE-URL ACCESS-KEY CERT-DER KEY-BLOB
// KEY-BLOB: a BCRYPT_ECCPRIVATE_BLOB of a P-256 key, as the benchmark writes it.
// clang-format off
#include <windows.h>
#include <winhttp.h>
#include <bcrypt.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string b64(const unsigned char* p, DWORD n) {
  DWORD len = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  CryptBinaryToStringA(p, n, flags, nullptr, &len);
  std::string out(len, '\0');
  CryptBinaryToStringA(p, n, flags, out.data(), &len);
  out.resize(len);
  return out;
}

// An ECDSA signature as the workspace takes it: DER SEQUENCE { r, s }.
std::string ecdsaDer(const unsigned char* rs) {
  std::string parts;
  for (int half = 0; half < 2; ++half) {
    const unsigned char* v = rs + 32 * half;
    int skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    const bool pad = v[skip] & 0x80;
    parts += '\x02';
    parts += static_cast<char>(32 - skip + pad);
    if (pad) parts += '\0';
    parts.append(reinterpret_cast<const char*>(v + skip), 32 - skip);
  }
  return std::string("\x30", 1) + static_cast<char>(parts.size()) + parts;
}

struct Client {
  bool keep = true;
  HINTERNET session = nullptr, connection = nullptr;
  std::wstring host, headers;
  INTERNET_PORT port = 0;
  DWORD secure = 0;  // WINHTTP_FLAG_SECURE for https
  std::string answer;

  bool send(const wchar_t* method, const std::wstring& path, const std::string* body) {
    answer.clear();
    HINTERNET c = keep ? connection : WinHttpConnect(session, host.c_str(), port, 0);
    HINTERNET r = c ? WinHttpOpenRequest(c, method, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure)
                    : nullptr;
    if (r && !keep) {
      DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    }
    const DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
    bool ok = r &&
              WinHttpSendRequest(r, headers.c_str(), static_cast<DWORD>(-1L),
                                 body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, length, length, 0) &&
              WinHttpReceiveResponse(r, nullptr);
    DWORD status = 0, size = sizeof status;
    ok = ok &&
         WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX) &&
         status < 300;
    char buf[16384];
    for (DWORD n = 1; ok && n > 0;) {
      ok = WinHttpReadData(r, buf, sizeof buf, &n);
      answer.append(buf, n);
    }
    if (r) WinHttpCloseHandle(r);
    if (c && !keep) WinHttpCloseHandle(c);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s keep|fresh BASE-URL ACCESS-KEY CERT-DER KEY-BLOB\n", argv[0]);
    return 2;
  }
  Client c;
  c.keep = std::string(argv[1]) == "keep";
  const std::wstring url = wide(argv[2]);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[1024];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 1024;
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return 2;
  c.host = host;
  c.port = parts.nPort;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) c.secure = WINHTTP_FLAG_SECURE;
  const std::wstring base = std::wstring(path) + L"/api/v1/invoicing/signer";
  c.headers =
      L"Authorization: Bearer " + wide(argv[3]) + L"\r\nAccept: application/json\r\nContent-Type: application/json";

  const std::string cert = slurp(argv[4]), blob = slurp(argv[5]);
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key,
                          reinterpret_cast<PUCHAR>(const_cast<char*>(blob.data())), static_cast<ULONG>(blob.size()),
                          0) != 0) {
    std::fprintf(stderr, "minimal_winhttp: cannot load the key\n");
    return 1;
  }
  c.session =
      WinHttpOpen(L"minimal_winhttp", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (c.keep) c.connection = WinHttpConnect(c.session, c.host.c_str(), c.port, 0);

  const std::string registration =
      "{\"certificate\":\"" +
      b64(reinterpret_cast<const unsigned char*>(cert.data()), static_cast<DWORD>(cert.size())) + "\"}";
  if (!c.send(L"PUT", base + L"/certificate", &registration) || !c.send(L"GET", base + L"/requests", nullptr)) {
    std::fprintf(stderr, "minimal_winhttp: the workspace did not answer\n");
    return 1;
  }
  const auto list = nlohmann::json::parse(c.answer, nullptr, false);
  if (!list.is_array()) return 1;
  int documents = 0;
  for (const auto& item : list) {
    const std::string digest64 = item.at("digest").get<std::string>();
    BYTE digest[64];
    DWORD digestLen = sizeof digest;
    if (!CryptStringToBinaryA(digest64.c_str(), static_cast<DWORD>(digest64.size()), CRYPT_STRING_BASE64, digest,
                              &digestLen, nullptr, nullptr) ||
        digestLen != 32)
      return 1;
    unsigned char rs[64];
    ULONG len = 0;
    if (BCryptSignHash(key, nullptr, digest, 32, rs, sizeof rs, &len, 0) != 0 || len != 64) return 1;
    const std::string sig = ecdsaDer(rs);
    const std::string body = "{\"signature\":\"" +
                             b64(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<DWORD>(sig.size())) +
                             "\"}";
    if (!c.send(L"POST", base + L"/requests/" + wide(item.at("id").get<std::string>()), &body)) return 1;
    ++documents;
  }
  std::printf("done documents=%d\n", documents);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  if (c.connection) WinHttpCloseHandle(c.connection);
  WinHttpCloseHandle(c.session);
  BCryptDestroyKey(key);
  BCryptCloseAlgorithmProvider(alg, 0);
  return 0;
}
