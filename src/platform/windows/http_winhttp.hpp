#pragma once
// HTTP over WinHTTP with the Linux transport's contract: the system's TLS,
// trusted roots and proxy settings; one session for the life of the process,
// whose connections it pools; a 30-second deadline for the whole request and
// its body; at most 1 MiB read; redirects only within the request's origin;
// plain http only to this machine's loopback addresses.
//
// Each request runs on a worker thread while the caller waits for it, for
// cancellation or for the deadline: WinHTTP cannot be relied on to abort a
// call in flight (Wine cannot at all), so the caller returns at once and the
// worker ends in the background. The worker alone calls WinHTTP on its
// handles and closes each of them once, when its last call has returned.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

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
    HINTERNET session = nullptr;

    Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
    ~Api();
    // The system's functions, looked up in winhttp.dll from the system folder.
    Status bindSystem();
    // WinHTTP's codes have their texts in its own module.
    std::string message(DWORD code);

    // The loopback address a local name was last reached at, tried first.
    std::mutex mu;
    std::wstring lastLoopback;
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
  std::chrono::milliseconds deadline_{30'000};
};

}  // namespace velquor::windows
