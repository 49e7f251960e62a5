#include "platform/windows/http_winhttp.hpp"

#include <windows.h>
#include <winhttp.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/wipe.hpp"
#include "platform/windows/slim_sync.hpp"
#include "platform/windows/win_error.hpp"
#include "service/http_policy.hpp"

namespace velquor::windows {

WinHttpTransport::Api::~Api() {
  if (!close) return;
  for (const auto& [key, h] : connections) close(h);
  if (direct) close(direct);
  if (session) close(session);
}

HINTERNET WinHttpTransport::Api::connection(bool https, const std::wstring& server, INTERNET_PORT port, DWORD& code) {
  std::lock_guard lock(mu);
  auto& h = connections[{https, server, port}];
  if (!h) {
    h = connect(https || !direct ? session : direct, server.c_str(), port, 0);
    if (!h) {
      code = ::GetLastError();
      connections.erase({https, server, port});
      return nullptr;
    }
  }
  return h;
}

Status WinHttpTransport::Api::bindSystem() {
  for (auto bound :
       {bind(lib, open, "WinHttpOpen"), bind(lib, connect, "WinHttpConnect"),
        bind(lib, openRequest, "WinHttpOpenRequest"), bind(lib, addHeaders, "WinHttpAddRequestHeaders"),
        bind(lib, sendRequest, "WinHttpSendRequest"), bind(lib, receive, "WinHttpReceiveResponse"),
        bind(lib, queryHeaders, "WinHttpQueryHeaders"), bind(lib, queryAuthSchemes, "WinHttpQueryAuthSchemes"),
        bind(lib, setCredentials, "WinHttpSetCredentials"), bind(lib, available, "WinHttpQueryDataAvailable"),
        bind(lib, read, "WinHttpReadData"), bind(lib, close, "WinHttpCloseHandle"),
        bind(lib, setOption, "WinHttpSetOption"), bind(lib, setTimeouts, "WinHttpSetTimeouts")})
    if (!bound) return bound;
  return {};
}

namespace {

std::string_view winHttpWords(DWORD code) {
  switch (code) {
    case 12002: return "the request timed out";
    case 12007: return "the server name could not be resolved";
    case 12029: return "cannot connect to the server";
    case 12030: return "the connection was ended";
    case 12031: return "the connection was reset";
    case 12152: return "the server's answer could not be read";
    case 12175: return "the secure channel failed (the server's certificate was not accepted)";
    case 12157: return "the secure channel could not be set up";
    case 12037: return "the server's certificate has expired or is not yet valid";
    case 12038: return "the server's certificate is for another name";
    case 12045: return "the server's certificate comes from an authority this system does not trust";
    case 12044: return "the server asks for a client certificate";
    case 12180: return "the proxy could not be found automatically";
    default: return {};
  }
}

}  // namespace

// Wine's WinHTTP has no message table; the codes a user meets still say
// what happened, with the code for a search.
std::string WinHttpTransport::Api::message(DWORD code) {
  std::string text = systemText(code, lib.module());
  if (!text.empty()) return text;
  if (const auto words = winHttpWords(code); !words.empty())
    return std::string(words) + " (WinHTTP error " + std::to_string(code) + ")";
  return systemMessage(code);
}

namespace {

// Each phase's own limit (resolving, connecting, sending, receiving), so a
// worker left behind is free again in the end.
constexpr DWORD kPhaseTimeoutMs = 30'000;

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

http::Origin originOf(const Target& t) { return http::origin(t.https ? "https" : "http", t.host, t.port); }

// One request's shared state: the caller may give up on it while the worker
// still runs. Once given up, the worker makes no further call and touches
// none of it but the flags.
struct Call {
  SlimLock mu;
  SlimCondition cv;
  bool done = false;
  bool abandoned = false;
  // Once the final status is in: it and the body read so far, which is the
  // answer even if the deadline or a cancellation ends the reading.
  std::optional<HttpResponse> answer;
  Result<HttpResponse> result = fail("no answer");

  bool givenUp() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

// One WinHTTP handle and its single close.
class Owned {
 public:
  Owned(WinHttpTransport::Api& api, HINTERNET h) : api_(api), h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h_) api_.close(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HINTERNET h) {
    if (h_) api_.close(h_);
    h_ = h;
  }

 private:
  WinHttpTransport::Api& api_;
  HINTERNET h_;
};

Error requestError(const HttpRequest& req, const std::string& what, std::int64_t code) {
  return Error::system(req.method + " " + req.url + ": " + what, code);
}

// What one exchange with one server address came to.
struct Step {
  Result<HttpResponse> result = fail("no answer");  // an error, else the answer is in the call
  std::optional<std::string> location;              // where a redirect points
  bool unreachable = false;                         // nothing was sent: another address may do
};

bool followed(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header's values, all of them, joined.
std::string headerValues(WinHttpTransport::Api& api, HINTERNET request, DWORD which) {
  std::string out;
  for (DWORD index = 0;;) {
    wchar_t value[1024];
    DWORD len = sizeof value;
    const DWORD before = index;
    if (!api.queryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value, &len, &index) || index == before) break;
    if (!out.empty()) out += ", ";
    out += utf8(std::wstring_view(value, len / sizeof(wchar_t)));
  }
  return out;
}

// Set up: the request on the server's connection, its options and headers.
// 0, or the system's code.
DWORD setUp(WinHttpTransport::Api& api, const HttpRequest& req, const Target& t, const std::wstring& server,
            Owned& request) {
  DWORD code = 0;
  const HINTERNET connection = api.connection(t.https, server, t.port, code);
  if (!connection) return code;
  const DWORD flags =
      (t.https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request.reset(api.openRequest(connection, wide(req.method).c_str(), wide(t.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return ::GetLastError();

  // Redirects are followed by the caller's rules, with the same method and
  // body: never turned into a GET that would count a signature the
  // workspace did not receive.
  DWORD off = WINHTTP_DISABLE_REDIRECTS;
  api.setOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // All the headers in one call (WinHTTP takes lines apart at CRLF): a
  // call each costs more than the rest of the request's set-up under Wine.
  std::string lines;
  // Sized once, so no copy of the key is left behind by a reallocation.
  std::size_t size = 32 + t.host.size() + (req.authorization ? 20 + req.authorization->view().size() : 0);
  for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
  lines.reserve(size);
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!lines.empty()) lines += "\r\n";
    lines.append(name).append(": ").append(value);
  };
  // Plain http connects to a loopback address; the name stays the one given.
  if (!t.https) add("Host", t.host + ":" + std::to_string(t.port));
  for (const auto& [name, value] : req.headers) add(name, value);
  if (req.authorization) add("Authorization", req.authorization->view());
  if (lines.empty()) return 0;
  // Both forms are cleared at once: they hold the access key.
  std::wstring block = wide(lines);
  wipe(lines.data(), lines.size());
  const BOOL added = api.addHeaders(request.get(), block.c_str(), static_cast<DWORD>(block.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  const DWORD err = ::GetLastError();
  wipe(block.data(), block.size() * sizeof(wchar_t));
  return added ? 0 : err;
}

// What the server (or a proxy on the way) answered, before the body.
struct Answered {
  DWORD status = 0;
  DWORD signInScheme = 0;  // offered by a proxy that answered 407
};

// Pump: sent, and received up to the status. A proxy that takes Windows
// sign-in gets the logged-on user's, once, as the system's own programs give
// it; the policy is widened for this request and this proxy only.
Result<Answered> pump(WinHttpTransport::Api& api, Call& call, const HttpRequest& req, HINTERNET request,
                      bool& unreachable) {
  const auto failed = [&](DWORD code) { return fail(requestError(req, api.message(code), code)); };
  const auto cancelled = [&] {
    return fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));
  };
  Answered a;
  for (bool triedSignIn = false;;) {
    if (call.givenUp()) return cancelled();
    const auto size = static_cast<DWORD>(req.body.size());
    if (!api.sendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                         size ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA, size, size, 0)) {
      const DWORD code = ::GetLastError();
      unreachable = code == ERROR_WINHTTP_CANNOT_CONNECT;
      return failed(code);
    }
    if (call.givenUp()) return cancelled();
    if (!api.receive(request, nullptr)) return failed(::GetLastError());
    DWORD len = sizeof a.status;
    if (!api.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &a.status, &len, WINHTTP_NO_HEADER_INDEX))
      return failed(::GetLastError());
    if (a.status != HTTP_STATUS_PROXY_AUTH_REQ) return a;
    DWORD supported = 0, first = 0, target = 0;
    const bool schemes = api.queryAuthSchemes(request, &supported, &first, &target) != FALSE;
    a.signInScheme = !schemes || target != WINHTTP_AUTH_TARGET_PROXY ? 0
                     : supported & WINHTTP_AUTH_SCHEME_NEGOTIATE     ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                     : supported & WINHTTP_AUTH_SCHEME_NTLM          ? WINHTTP_AUTH_SCHEME_NTLM
                                                                     : 0;
    if (!a.signInScheme || triedSignIn) return a;
    DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    triedSignIn = true;
    if (!api.setOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low) ||
        !api.setCredentials(request, WINHTTP_AUTH_TARGET_PROXY, a.signInScheme, nullptr, nullptr, nullptr))
      return a;
  }
}

// Reads a body to its end, which gives the connection back to WinHTTP's pool
// for the next request, handing each piece to take, which answers how much
// more it takes: 0 at the 1 MiB limit or once the caller has given up, and
// the connection is then closed with the request. Each read takes what has arrived:
// a read for more waits (under Wine) until the buffer is full, and a body
// that stalls would give nothing at all. A failure just ends the body.
template <typename Take>
void readToEnd(WinHttpTransport::Api& api, HINTERNET request, Take&& take) {
  char buf[16384];
  for (DWORD room = sizeof buf;;) {
    DWORD arrived = 0, got = 0;
    if (!api.available(request, &arrived)) return;
    // Nothing more has arrived: at the end, the read that finds it is the
    // one that frees the connection (a read of one byte, which cannot wait
    // for more than the answer holds).
    if (!api.read(request, buf, arrived ? std::min(room, arrived) : 1, &got) || got == 0) return;
    room = take(std::string_view(buf, got));
    if (room == 0) return;
    room = std::min<DWORD>(room, sizeof buf);
  }
}

// Classify: a proxy's demand that could not be met, a redirect for the
// caller to judge, or the answer, whose body is read into the call. Once the
// status is in, a failure while reading just ends the body.
Step classify(WinHttpTransport::Api& api, Call& call, const HttpRequest& req, HINTERNET request, const Answered& a) {
  Step step;
  if (a.status == HTTP_STATUS_PROXY_AUTH_REQ) {
    step.result = fail(requestError(
        req,
        proxyLoginMessage(headerValues(api, request, WINHTTP_QUERY_PROXY_AUTHENTICATE),
                          a.signInScheme ? "the proxy refused this user's Windows sign-in"
                                         : "ask for velquor-signer to be let through, or for the proxy to take Windows "
                                           "sign-in (Negotiate or NTLM)"),
        HTTP_STATUS_PROXY_AUTH_REQ));
    return step;
  }
  if (followed(a.status)) {
    wchar_t where[2048];
    DWORD whereLen = sizeof where;
    if (api.queryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, where, &whereLen,
                         WINHTTP_NO_HEADER_INDEX)) {
      step.location = utf8(std::wstring_view(where, whereLen / sizeof(wchar_t)));
      step.result = HttpResponse{static_cast<int>(a.status), {}};
      std::size_t left = kMaxBody;
      readToEnd(api, request, [&](std::string_view piece) {
        left -= std::min(left, piece.size());
        return call.givenUp() ? DWORD{0} : static_cast<DWORD>(std::min<std::size_t>(left, MAXDWORD));
      });
      return step;
    }
  }
  {
    std::lock_guard lock(call.mu);
    if (call.abandoned) {
      step.result = fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));
      return step;
    }
    call.answer = HttpResponse{static_cast<int>(a.status), {}};
  }
  readToEnd(api, request, [&](std::string_view piece) {
    std::lock_guard lock(call.mu);
    if (call.abandoned) return DWORD{0};
    call.answer->body.append(piece);
    return static_cast<DWORD>(kMaxBody - call.answer->body.size());
  });
  step.result = HttpResponse{static_cast<int>(a.status), {}};
  return step;
}

// One exchange with one server address.
Step exchange(WinHttpTransport::Api& api, Call& call, const HttpRequest& req, const Target& t,
              const std::wstring& server) {
  Owned request(api, nullptr);
  if (const DWORD code = setUp(api, req, t, server, request); code != 0) {
    Step step;
    step.result = fail(requestError(req, api.message(code), code));
    return step;
  }
  Step step;
  auto answered = pump(api, call, req, request.get(), step.unreachable);
  if (!answered) {
    step.result = fail(answered.error());
    return step;
  }
  return classify(api, call, req, request.get(), *answered);
}

// The loopback addresses a local name stands for, as RFC 6761 has it and as
// libcurl resolves it (no resolver is asked, so none can answer otherwise):
// the one that answered last first.
std::vector<std::wstring> loopbackServers(WinHttpTransport::Api& api, const Target& t) {
  if (t.host == "127.0.0.1") return {L"127.0.0.1"};
  std::vector<std::wstring> servers{L"[::1]", L"127.0.0.1"};
  std::lock_guard lock(api.mu);
  if (api.lastLoopback == servers[1]) std::swap(servers[0], servers[1]);
  return servers;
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

void perform(std::shared_ptr<WinHttpTransport::Api> api, const std::shared_ptr<Call>& call, const HttpRequest& req,
             const Target& first) {
  Target t = first;
  std::string url = req.url;
  Step step;
  // Only within the request's origin (scheme, host, port), as the Linux
  // transport: the key goes to no one else, and no one else can refuse it.
  for (int hops = 0;; ++hops) {
    if (t.https) {
      step = exchange(*api, *call, req, t, wide(t.host));
    } else {
      for (const auto& server : loopbackServers(*api, t)) {
        step = exchange(*api, *call, req, t, server);
        if (step.unreachable) continue;
        std::lock_guard lock(api->mu);
        api->lastLoopback = server;
        break;
      }
    }
    if (!step.location || hops == 10) break;
    const std::string next = resolve(url, *step.location);
    const auto target = split(next);
    if (!target || originOf(*target) != originOf(first)) {
      step.result = fail(requestError(req, http::movedMessage(next), ERROR_WINHTTP_REDIRECT_FAILED));
      break;
    }
    if (call->givenUp()) break;
    url = next;
    t = *target;
  }
  // Let go before the caller hears: a transport ended right after the
  // answer is then the last to hold the functions and their handles.
  api.reset();
  std::lock_guard lock(call->mu);
  if (step.result && call->answer)
    call->result = std::move(*call->answer);
  else if (step.result)
    call->result = std::move(*step.result);  // a redirect left as it was, after ten hops
  else
    call->result = std::move(step.result);
  call->done = true;
  call->cv.notify_all();
}

}  // namespace

// Threads kept for the transport's life. A job goes to an idle one; a new
// one starts only when none is idle, which is when a worker is still held by
// a call its caller gave up on.
class WinHttpTransport::Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Idle workers end and are joined; one still in a call ends on its own
  // once WinHTTP lets it go.
  ~Workers() {
    std::vector<std::thread> idle;
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
      for (auto& w : workers_) {
        if (w.slot->busy)
          w.thread.detach();
        else
          idle.push_back(std::move(w.thread));
      }
      shared_->cv.notify_all();
    }
    for (auto& t : idle) t.join();
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(shared_->mu);
    shared_->jobs.push_back(std::move(job));
    // A waiting worker takes each job waiting; one more is needed only when
    // there are more jobs than them.
    if (shared_->jobs.size() <= shared_->waiting) {
      shared_->cv.notify_one();
      return;
    }
    auto slot = std::make_shared<Slot>();
    workers_.push_back({std::thread(work, shared_, slot), slot});
  }

 private:
  struct Slot {
    bool busy = false;  // in a job; under Shared::mu
  };
  struct Shared {
    SlimLock mu;
    SlimCondition cv;
    std::deque<std::function<void()>> jobs;
    std::size_t waiting = 0;
    bool stopping = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<Slot> slot;
  };

  static void work(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot) {
    std::unique_lock lock(shared->mu);
    for (;;) {
      while (shared->jobs.empty() && !shared->stopping) {
        ++shared->waiting;
        shared->cv.wait(lock);
        --shared->waiting;
      }
      // Stopping, any job left is one whose caller is gone.
      if (shared->stopping) return;
      auto job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      slot->busy = true;
      lock.unlock();
      job();
      job = nullptr;  // the request's copy, with the access key, goes now
      lock.lock();
      slot->busy = false;
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Worker> workers_;
};

Result<std::unique_ptr<WinHttpTransport>> WinHttpTransport::create(std::string userAgent,
                                                                   std::chrono::milliseconds deadline) {
  auto api = std::make_shared<Api>();
  if (auto bound = api->bindSystem(); !bound) return fail(bound.error());
  // The user's own proxy settings where the system offers them (Windows
  // 8.1 on), else WinHTTP's machine-wide ones.
  const std::wstring agent = wide(userAgent);
  api->session =
      api->open(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!api->session)
    api->session =
        api->open(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!api->session) return fail(Error::system("WinHttpOpen: " + api->message(::GetLastError()), ::GetLastError()));
  // Plain http goes only to this machine, never through a proxy.
  api->direct =
      api->open(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!api->direct) return fail(Error::system("WinHttpOpen: " + api->message(::GetLastError()), ::GetLastError()));
  // Requests take their sessions' limits.
  for (const HINTERNET session : {api->session, api->direct})
    if (!api->setTimeouts(session, kPhaseTimeoutMs, kPhaseTimeoutMs, kPhaseTimeoutMs, kPhaseTimeoutMs))
      return fail(Error::system("WinHttpSetTimeouts: " + api->message(::GetLastError()), ::GetLastError()));
  return over(std::move(api), deadline);
}

std::unique_ptr<WinHttpTransport> WinHttpTransport::over(std::shared_ptr<Api> api, std::chrono::milliseconds deadline) {
  std::unique_ptr<WinHttpTransport> t(new WinHttpTransport());
  t->api_ = std::move(api);
  t->workers_ = std::make_unique<Workers>();
  t->deadline_ = deadline;
  return t;
}

WinHttpTransport::~WinHttpTransport() = default;

Result<HttpResponse> WinHttpTransport::send(const Context& ctx, const HttpRequest& req) {
  if (const auto bad = http::refusedHeader(req)) return fail(requestError(req, *bad, 0));
  const auto target = split(req.url);
  if (!target) return fail(requestError(req, "the address does not parse as a URL", ERROR_WINHTTP_INVALID_URL));
  if (!target->https && !http::plainHttpHost(target->host))
    return fail(requestError(req, std::string(http::kPlainHttpRefused), ERROR_WINHTTP_INVALID_URL));
  if (ctx.cancelled()) return fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));

  auto call = std::make_shared<Call>();
  workers_->run([api = api_, call, req, first = *target]() mutable { perform(std::move(api), call, req, first); });
  const auto registration = ctx.onCancel([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait_for(lock, deadline_, [&] { return call->done || ctx.cancelled(); });
  if (call->done) return std::move(call->result);
  // Given up: the worker finishes on its own and closes its handle itself.
  call->abandoned = true;
  std::optional<HttpResponse> answer = std::move(call->answer);
  lock.unlock();
  if (answer) return std::move(*answer);  // the status was in: what arrived of the body is the answer
  if (ctx.cancelled()) return fail(requestError(req, "the request was cancelled", ERROR_WINHTTP_OPERATION_CANCELLED));
  return fail(requestError(req, "the request timed out after " + std::to_string(deadline_.count() / 1000) + " s",
                           ERROR_WINHTTP_TIMEOUT));
}

}  // namespace velquor::windows
