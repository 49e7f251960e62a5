#include "platform/windows/http_winhttp.hpp"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/windows/win_error.hpp"

namespace velquor::windows {

struct WinHttpTransport::Api {
  SystemLibrary lib{L"winhttp.dll"};
  decltype(::WinHttpOpen)* open = nullptr;
  decltype(::WinHttpConnect)* connect = nullptr;
  decltype(::WinHttpOpenRequest)* openRequest = nullptr;
  decltype(::WinHttpAddRequestHeaders)* addHeaders = nullptr;
  decltype(::WinHttpSendRequest)* sendRequest = nullptr;
  decltype(::WinHttpReceiveResponse)* receive = nullptr;
  decltype(::WinHttpQueryHeaders)* queryHeaders = nullptr;
  decltype(::WinHttpReadData)* read = nullptr;
  decltype(::WinHttpCloseHandle)* close = nullptr;
  decltype(::WinHttpSetOption)* setOption = nullptr;
  decltype(::WinHttpSetTimeouts)* setTimeouts = nullptr;
  HINTERNET session = nullptr;

  ~Api() {
    if (session) close(session);
  }

  template <class F>
  Status bind(F*& to, const char* name) {
    auto f = lib.function<F>(name);
    if (!f) return unexpected<Error>(f.error());
    to = *f;
    return {};
  }

  // WinHTTP's codes have their texts in its own module.
  std::string message(DWORD code) { return systemMessage(code, lib.module()); }
};

namespace {

constexpr DWORD kTimeoutMs = 30'000;

struct Target {
  bool https = false;
  std::string host;  // without brackets
  INTERNET_PORT port = 0;
  std::string path;  // from the first "/" on, exactly as built
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::optional<Target> split(const std::string& url) {
  Target t;
  const auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  t.https = scheme == "https";
  const auto start = colon + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  t.path = end == std::string::npos ? "/" : url.substr(end);
  if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
    t.host = authority.substr(0, c);
    port = authority.substr(c + 1);
  } else {
    t.host = authority;
  }
  unsigned long p = t.https ? 443 : 80;
  if (!port.empty()) {
    p = 0;
    for (const char d : port) {
      if (d < '0' || d > '9') return std::nullopt;
      p = p * 10 + static_cast<unsigned long>(d - '0');
      if (p > 65535) return std::nullopt;
    }
  }
  t.port = static_cast<INTERNET_PORT>(p);
  if (t.host.empty()) return std::nullopt;
  return t;
}

// One request's shared state: the caller may give up on it while the worker
// still runs.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  HINTERNET request = nullptr;  // closed by whoever takes it first
  Result<HttpResponse> result = fail("no answer");
};

Error requestError(const HttpRequest& req, const std::string& what, std::int64_t code) {
  return Error::system(req.method + " " + req.url + ": " + what, code);
}

// One exchange: the answer, or where a redirect points.
struct Step {
  Result<HttpResponse> result = fail("no answer");
  std::optional<std::string> location;
};

bool followed(DWORD status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Step exchange(const std::shared_ptr<WinHttpTransport::Api>& api, const std::shared_ptr<Call>& call,
              const HttpRequest& req, const Target& t) {
  Step step;
  auto failWith = [&](DWORD code) { return requestError(req, api->message(code), code); };
  // Plain http goes to the loopback address itself, never through a name
  // that could resolve elsewhere, and never through a proxy.
  const std::wstring server = wide(t.https ? t.host : std::string("127.0.0.1"));
  HINTERNET connection = api->connect(api->session, server.c_str(), t.port, 0);
  HINTERNET request = nullptr;
  if (!connection) {
    step.result = fail(failWith(::GetLastError()));
  } else {
    const DWORD flags = (t.https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    request = api->openRequest(connection, wide(req.method).c_str(), wide(t.path).c_str(), nullptr,
                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) step.result = fail(failWith(::GetLastError()));
  }
  {
    std::lock_guard lock(call->mu);
    if (call->abandoned) {
      if (request) api->close(request);
      request = nullptr;
    } else {
      call->request = request;
    }
  }
  if (request) {
    // Redirects are followed here, by the rules the caller applies, with the
    // same method and body: never turned into a GET that would count a
    // signature the workspace did not receive.
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    api->setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (!t.https) {
      WINHTTP_PROXY_INFO none{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      api->setOption(request, WINHTTP_OPTION_PROXY, &none, sizeof none);
    }
    api->setTimeouts(request, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
    bool ok = true;
    for (const auto& [name, value] : req.headers) {
      const std::wstring line = wide(name + ": " + value);
      if (!api->addHeaders(request, line.c_str(), static_cast<DWORD>(-1L),
                           WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        step.result = fail(failWith(::GetLastError()));
        ok = false;
        break;
      }
    }
    const auto size = static_cast<DWORD>(req.body.size());
    if (ok && !api->sendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                size ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA, size, size, 0)) {
      step.result = fail(failWith(::GetLastError()));
      ok = false;
    }
    if (ok && !api->receive(request, nullptr)) {
      step.result = fail(failWith(::GetLastError()));
      ok = false;
    }
    DWORD status = 0, len = sizeof status;
    if (ok && !api->queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX)) {
      step.result = fail(failWith(::GetLastError()));
      ok = false;
    }
    if (ok && followed(status)) {
      wchar_t where[2048];
      DWORD whereLen = sizeof where;
      if (api->queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, where, &whereLen,
                            WINHTTP_NO_HEADER_INDEX))
        step.location = utf8(std::wstring_view(where, whereLen / sizeof(wchar_t)));
    }
    if (ok) {
      // Once the status is in, a failure while reading just ends the body.
      HttpResponse answer{static_cast<int>(status), {}};
      char buf[16384];
      while (answer.body.size() < kMaxBody) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(sizeof buf, kMaxBody - answer.body.size()));
        if (!api->read(request, buf, want, &got) || got == 0) break;
        answer.body.append(buf, got);
      }
      step.result = std::move(answer);
    }
  }
  std::lock_guard lock(call->mu);
  if (call->request) api->close(call->request);
  call->request = nullptr;
  if (connection) api->close(connection);
  return step;
}

// A Location resolved against the URL it answered.
std::string resolve(const std::string& base, const std::string& location) {
  const auto scheme = base.find("://");
  const auto pathAt = base.find_first_of("/?#", scheme + 3);
  const std::string origin = base.substr(0, pathAt);
  const auto colon = location.find(':'), slash = location.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;
  if (location.starts_with("//")) return base.substr(0, scheme + 1) + location;
  if (location.starts_with('/')) return origin + location;
  std::string dir = pathAt == std::string::npos ? "/" : base.substr(pathAt);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + (dir.empty() ? "/" : dir) + location;
}

void perform(const std::shared_ptr<WinHttpTransport::Api>& api, const std::shared_ptr<Call>& call,
             const HttpRequest& req, const Target& first) {
  Target t = first;
  std::string url = req.url;
  Step step;
  // Only within the request's origin (scheme, host, port), as the Linux
  // transport: the key goes to no one else, and no one else can refuse it.
  for (int hops = 0;; ++hops) {
    step = exchange(api, call, req, t);
    if (!step.location || hops == 10) break;
    const std::string next = resolve(url, *step.location);
    const auto target = split(next);
    const bool sameOrigin = target && target->https == first.https && lower(target->host) == lower(first.host) &&
                            target->port == first.port;
    if (!sameOrigin) {
      step.result = fail(requestError(req, "the workspace moved to " + next + ": give that address with -server",
                                      ERROR_WINHTTP_REDIRECT_FAILED));
      break;
    }
    {
      std::lock_guard lock(call->mu);
      if (call->abandoned) break;
    }
    url = next;
    t = *target;
  }
  std::lock_guard lock(call->mu);
  call->result = std::move(step.result);
  call->done = true;
  call->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<WinHttpTransport>> WinHttpTransport::create(std::string userAgent) {
  std::unique_ptr<WinHttpTransport> t(new WinHttpTransport());
  auto api = std::make_shared<Api>();
  for (auto bound : {api->bind(api->open, "WinHttpOpen"), api->bind(api->connect, "WinHttpConnect"),
                     api->bind(api->openRequest, "WinHttpOpenRequest"),
                     api->bind(api->addHeaders, "WinHttpAddRequestHeaders"),
                     api->bind(api->sendRequest, "WinHttpSendRequest"),
                     api->bind(api->receive, "WinHttpReceiveResponse"),
                     api->bind(api->queryHeaders, "WinHttpQueryHeaders"), api->bind(api->read, "WinHttpReadData"),
                     api->bind(api->close, "WinHttpCloseHandle"), api->bind(api->setOption, "WinHttpSetOption"),
                     api->bind(api->setTimeouts, "WinHttpSetTimeouts")})
    if (!bound) return unexpected<Error>(bound.error());
  // The user's own proxy settings where the system offers them (Windows
  // 8.1 on), else WinHTTP's machine-wide ones.
  const std::wstring agent = wide(userAgent);
  api->session = api->open(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  if (!api->session)
    api->session = api->open(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
  if (!api->session) return fail(Error::system("WinHttpOpen: " + api->message(::GetLastError()), ::GetLastError()));
  t->api_ = std::move(api);
  return t;
}

WinHttpTransport::~WinHttpTransport() = default;

Result<HttpResponse> WinHttpTransport::send(const Context& ctx, const HttpRequest& req) {
  for (const auto& [name, value] : req.headers)
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(requestError(req, "invalid header field value for " + name, 0));
  const auto target = split(req.url);
  if (!target) return fail(requestError(req, "the address does not parse as a URL", ERROR_WINHTTP_INVALID_URL));
  if (!target->https) {
    const std::string& h = target->host;
    if (h != "localhost" && h != "127.0.0.1" && !h.ends_with(".localhost"))
      return fail(requestError(req, "plain http goes only to this machine", ERROR_WINHTTP_INVALID_URL));
  }
  if (ctx.cancelled()) return fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));

  auto call = std::make_shared<Call>();
  std::thread worker(perform, api_, call, req, *target);
  const auto registration = ctx.onCancel([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  call->cv.wait_until(lock, deadline, [&] { return call->done || ctx.cancelled(); });
  if (call->done) {
    lock.unlock();
    worker.join();
    return std::move(call->result);
  }
  // Given up: closing the request ends it where the system can; the worker
  // finishes on its own, holding what it needs.
  call->abandoned = true;
  HINTERNET request = call->request;
  call->request = nullptr;
  lock.unlock();
  if (request) api_->close(request);
  worker.detach();
  if (ctx.cancelled()) return fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));
  return fail(requestError(req, "the request timed out after 30 s", ERROR_WINHTTP_TIMEOUT));
}

}  // namespace velquor::windows
