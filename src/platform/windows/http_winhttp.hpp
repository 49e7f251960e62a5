#pragma once
// HTTP over WinHTTP with the Linux transport's contract: the system's TLS,
// trusted roots and proxy settings; one session for the life of the process,
// one connection handle per server, and every answer read to its end, so
// WinHTTP keeps the connection for the next request; a 30-second deadline for
// the whole request and its body; at most 1 MiB read; redirects only within
// the request's origin; plain http only to this machine's loopback addresses.
//
// Each request runs on a long-lived worker thread while the caller waits for
// it, for cancellation or for the deadline: WinHTTP cannot be relied on to
// abort a call in flight (Wine cannot at all), so the caller returns at once
// and the worker finishes in the background; the next request takes another
// worker meanwhile. A worker alone calls WinHTTP on its request's handle and
// closes it once, when its last call has returned.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/windows/system_library.hpp"
#include "service/http.hpp"

namespace velquor::windows {

class WinHttpTransport final : public HttpTransport {
 public:
  // The functions WinHTTP is used through: the system's, or a test's.
  struct Api {
    SystemLibrary lib{L"winhttp.dll"};
    decltype(::WinHttpOpen)* open = nullptr;
    decltype(::WinHttpConnect)* connect = nullptr;
    decltype(::WinHttpOpenRequest)* openRequest = nullptr;
    decltype(::WinHttpAddRequestHeaders)* addHeaders = nullptr;
    decltype(::WinHttpSendRequest)* sendRequest = nullptr;
    decltype(::WinHttpReceiveResponse)* receive = nullptr;
    decltype(::WinHttpQueryHeaders)* queryHeaders = nullptr;
    decltype(::WinHttpQueryAuthSchemes)* queryAuthSchemes = nullptr;
    decltype(::WinHttpSetCredentials)* setCredentials = nullptr;
    decltype(::WinHttpQueryDataAvailable)* available = nullptr;
    decltype(::WinHttpReadData)* read = nullptr;
    decltype(::WinHttpCloseHandle)* close = nullptr;
    decltype(::WinHttpSetOption)* setOption = nullptr;
    decltype(::WinHttpSetTimeouts)* setTimeouts = nullptr;
    HINTERNET session = nullptr;  // through the system's proxy settings
    HINTERNET direct = nullptr;   // no proxy: plain http to this machine

    Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    ~Api();
    // The system's functions, looked up in winhttp.dll from the system folder.
    Status bindSystem();
    // WinHTTP's codes have their texts in its own module.
    std::string message(DWORD code);

    // The connection handle for a server, made once and kept; nullptr and
    // the system's code if it cannot be made.
    HINTERNET connection(bool https, const std::wstring& server, INTERNET_PORT port, DWORD& code);

    // The loopback address a local name was last reached at, tried first.
    std::mutex mu;
    std::wstring lastLoopback;
    std::map<std::tuple<bool, std::wstring, INTERNET_PORT>, HINTERNET> connections;
  };

  // deadline: for the whole request and its body (shorter in the tests).
  static Result<std::unique_ptr<WinHttpTransport>> create(
      std::string userAgent, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Over functions of the caller's, with a deadline of its own (the tests).
  static std::unique_ptr<WinHttpTransport> over(std::shared_ptr<Api> api, std::chrono::milliseconds deadline);
  ~WinHttpTransport() override;
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;

 private:
  WinHttpTransport() = default;
  std::shared_ptr<Api> api_;  // shared with workers that outlive a cancelled call
  class Workers;
  std::unique_ptr<Workers> workers_;
  std::chrono::milliseconds deadline_{30'000};
};

}  // namespace velquor::windows
