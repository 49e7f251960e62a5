#include "platform/posix/http_curl.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/wipe.hpp"
#include "service/http_policy.hpp"

namespace velquor::posix {
namespace {

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool answered = false;             // the final answer's header block is complete
  bool sawLocation = false;          // in the current header block
  http::Origin origin;               // the request's
  const std::string* url = nullptr;  // the request's, as given: its origin needs no second parse
  bool plain = false;                // plain http
  std::string movedTo;               // a redirect to another origin, which was not followed
  std::string proxyDemand;           // the Proxy-Authenticate values of a proxy's answer
  std::string_view upload;           // the request's body, read out by onUpload
  std::size_t uploaded = 0;
  bool heardBack = false;  // an answer's status line came since the body was last sent from its start
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The origin of a URL as libcurl's own parser reads it, so that two
// spellings of one origin ("127.0.0.1:035267", "127.0.0.1:35267") compare
// equal; nothing when it does not parse.
std::optional<http::Origin> originOf(const char* url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  std::string parts[3];
  const CURLUPart which[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int k = 0; k < 3; ++k) {
    char* v = nullptr;
    if (curl_url_get(u.get(), which[k], &v, which[k] == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return std::nullopt;
    parts[k] = v;
    curl_free(v);
  }
  return http::origin(parts[0], parts[1], std::atoi(parts[2].c_str()));
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxBody - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->sawLocation = false;
    t->heardBack = true;
  } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
    t->sawLocation = true;
  } else if (line.size() > 19 && strncasecmp(data, "proxy-authenticate:", 19) == 0) {
    std::string_view v = line.substr(19);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    if (!t->proxyDemand.empty()) t->proxyDemand += ", ";
    t->proxyDemand += v;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers and redirects being followed are not the answer.
    const bool followed = status >= 300 && status < 400 && t->sawLocation;
    if (status >= 200 && !followed) t->answered = true;
  }
  return n;
}

std::size_t onUpload(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, t->upload.size() - t->uploaded);
  std::memcpy(buf, t->upload.data() + t->uploaded, n);
  t->uploaded += n;
  return n;
}

// The body is sent again from its start only for an answer that asks for it
// (a redirect followed, a proxy's login): never on libcurl's own retry of a
// request whose reused connection ended with no answer at all, since the
// workspace may have taken that one (a signature posted twice).
int onRewind(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->heardBack) return CURL_SEEKFUNC_FAIL;
  t->uploaded = 0;
  t->heardBack = false;
  return CURL_SEEKFUNC_OK;
}

// The origin and plain-http rules, checked before each request goes out,
// after name resolution, for every request and every redirect.
int onPrereq(void* user, char* primaryIp, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  const char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return CURL_PREREQFUNC_ABORT;
  if (!(t->url && *t->url == url) && originOf(url) != t->origin) {
    t->movedTo = url;
    return CURL_PREREQFUNC_ABORT;
  }
  if (strncasecmp(url, "http:", 5) == 0 && !http::loopbackAddress(primaryIp ? primaryIp : ""))
    return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

Error optionError(const char* name, CURLcode code) {
  return Error::system(std::string("curl_easy_setopt(") + name + "): " + curl_easy_strerror(code), code);
}

#define SET(option, value)                                                                                             \
  do {                                                                                                                 \
    if (const CURLcode c_ = curl_easy_setopt(e, option, value); c_ != CURLE_OK) return fail(optionError(#option, c_)); \
  } while (false)

// Whether the proxy libcurl takes from the environment for https carries a
// login (the login itself is never read here, nor shown).
bool proxyLoginGiven() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) {
      const std::string_view url(v);
      const auto start = url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3;
      const auto at = url.find('@', start);
      return at != std::string_view::npos && at < url.find('/', start);
    }
  return false;
}

// "METHOD URL: what went wrong", keeping libcurl's code.
Error requestError(const HttpRequest& req, std::string_view what, std::int64_t code) {
  return Error::system(req.method + " " + req.url + ": " + std::string(what), code);
}

void clearingFree(void* p) {
  if (!p) return;
  wipe(p, ::malloc_usable_size(p));
  std::free(p);
}

void* clearingRealloc(void* p, std::size_t n) {
  if (!p) return std::malloc(n);
  if (n == 0) {
    clearingFree(p);
    return nullptr;
  }
  // Moved by hand, so the old block is cleared before it is given back.
  const std::size_t had = ::malloc_usable_size(p);
  if (n <= had) return p;
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, had);
  clearingFree(p);
  return q;
}

char* clearingStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

}  // namespace

CURLcode initCurlClearingFreedMemory() {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, clearingFree, clearingRealloc, clearingStrdup,
                              std::calloc);
}

// What the handle's options point at, for as long as the handle lives.
struct CurlTransport::State {
  Transfer transfer;
  char detail[CURL_ERROR_SIZE] = "";
  // The header lines, built in place rather than with curl_slist_append,
  // whose copy of the access key's line would be freed uncleared: that line
  // is made once per key and lives in a buffer that clears itself. Built
  // again only when a request's headers differ from the last one's.
  std::vector<std::pair<std::string, std::string>> given;
  const SecretText* authorization = nullptr;
  std::vector<std::string> lines;
  std::vector<curl_slist> list;
};

CurlTransport::CurlTransport() : state_(std::make_unique<State>()) {}
CurlTransport::~CurlTransport() = default;

Result<std::unique_ptr<CurlTransport>> CurlTransport::create(std::string userAgent, TrustSettings trust,
                                                             std::chrono::milliseconds deadline) {
  std::unique_ptr<CurlTransport> t(new CurlTransport());
  t->deadline_ = deadline;
  t->userAgent_ = std::move(userAgent);
  t->trust_ = std::move(trust);
  t->multi_.reset(curl_multi_init());
  if (!t->multi_) return fail("curl_multi_init failed");
  t->easy_.reset(curl_easy_init());
  if (!t->easy_) return fail("curl_easy_init failed");
  if (auto set = t->setUpOnce(); !set) return fail(set.error());
  return t;
}

// Every option that is the same for each request.
Status CurlTransport::setUpOnce() {
  CURL* e = easy_.get();
  State& s = *state_;
  SET(CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out exactly as built: an id of "." or ".." is a segment of
  // its own, never a step up to some other resource.
  SET(CURLOPT_PATH_AS_IS, 1L);
  SET(CURLOPT_FOLLOWLOCATION, 1L);
  SET(CURLOPT_MAXREDIRS, 10L);
  // A redirected PUT or POST goes on with its method and body: turned into
  // a GET it would be answered with success without the body ever arriving.
  SET(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // Any redirect is held to the request's own origin by onPrereq.
  SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SET(CURLOPT_USERAGENT, userAgent_.c_str());
  SET(CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_.count()));
  SET(CURLOPT_NOSIGNAL, 1L);
  SET(CURLOPT_SSL_VERIFYPEER, 1L);
  SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust_.caFile.empty()) SET(CURLOPT_CAINFO, trust_.caFile.c_str());
  if (!trust_.caDir.empty()) SET(CURLOPT_CAPATH, trust_.caDir.c_str());
  // A login given with the proxy's address goes by whichever scheme the
  // proxy asks for.
  SET(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  // The upload buffer holds each request, the access key with it, and is
  // cleared when freed: its smallest size is the least to clear.
  SET(CURLOPT_UPLOAD_BUFFERSIZE, 16L * 1024);
  SET(CURLOPT_ERRORBUFFER, s.detail);
  SET(CURLOPT_WRITEFUNCTION, onBody);
  SET(CURLOPT_WRITEDATA, &s.transfer);
  SET(CURLOPT_HEADERFUNCTION, onHeader);
  SET(CURLOPT_HEADERDATA, &s.transfer);
  SET(CURLOPT_PREREQFUNCTION, onPrereq);
  SET(CURLOPT_PREREQDATA, &s.transfer);
  SET(CURLOPT_READFUNCTION, onUpload);
  SET(CURLOPT_READDATA, &s.transfer);
  SET(CURLOPT_SEEKFUNCTION, onRewind);
  SET(CURLOPT_SEEKDATA, &s.transfer);
  return {};
}

void CurlTransport::headersFor(const HttpRequest& req) {
  State& s = *state_;
  const SecretText* authorization = req.authorization ? authorizationLine_.get() : nullptr;
  if (!s.list.empty() && s.given == req.headers && s.authorization == authorization) return;
  s.given = req.headers;
  s.authorization = authorization;
  s.lines.clear();
  for (const auto& [name, value] : req.headers) s.lines.push_back(name + ": " + value);
  s.lines.emplace_back("Expect:");  // no 100-continue round trip
  s.list.assign(s.lines.size() + (authorization ? 1 : 0), curl_slist{});
  for (std::size_t i = 0; i < s.lines.size(); ++i) s.list[i].data = s.lines[i].data();
  if (authorization) s.list.back().data = const_cast<char*>(authorization->c_str());
  for (std::size_t i = 0; i + 1 < s.list.size(); ++i) s.list[i].next = &s.list[i + 1];
  s.list.back().next = nullptr;
}

namespace {

// The options of this request alone; each is set for every request, so none
// is left over from the one before.
Status setUp(CURL* e, const HttpRequest& req, const Transfer& t, curl_slist* headers) {
  SET(CURLOPT_URL, req.url.c_str());
  SET(CURLOPT_HTTPHEADER, headers);
  SET(CURLOPT_NOPROXY, t.plain ? "*" : nullptr);  // a loopback peer needs no proxy
  if (!req.body.empty()) {
    // Read out through onUpload, which only an answer can rewind.
    SET(CURLOPT_POST, 1L);
    SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    SET(CURLOPT_CUSTOMREQUEST, req.method == "POST" ? nullptr : req.method.c_str());
  } else {
    SET(CURLOPT_HTTPGET, 1L);
    SET(CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  }
  return {};
}
// How the transfer ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer until it is done or the caller cancels; a cancel from
// another thread wakes the poll at once.
Result<Outcome> pump(CURLM* m, CURL* e, const Context& ctx, const HttpRequest& req) {
  const auto registration = ctx.onCancel([m] { curl_multi_wakeup(m); });
  Outcome o;
  for (;;) {
    if (ctx.cancelled()) {
      o.cancelled = true;
      return o;
    }
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
      return fail(requestError(req, curl_multi_strerror(mc), mc));
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) o.result = msg->data.result;
      return o;
    }
    // Waits for the socket, for libcurl's own timers, or for a wake-up.
    if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return fail(requestError(req, curl_multi_strerror(mc), mc));
  }
}

// The answer, or what kept it from coming, in the user's words.
Result<HttpResponse> classify(CURL* e, const HttpRequest& req, Transfer& t, const Outcome& o, const char* detail) {
  long status = 0;
  if (t.answered) {
    // Once the answer is in, a failure or cancellation just ends its body.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(t.body)};
  }
  if (o.cancelled) return fail(requestError(req, "the request was cancelled", CURLE_ABORTED_BY_CALLBACK));
  if (o.result == CURLE_ABORTED_BY_CALLBACK && !t.movedTo.empty())
    return fail(requestError(req, http::movedMessage(t.movedTo), o.result));
  if (long connectCode = 0;
      // Some proxies (tinyproxy) refuse a wrong login with 401.
      curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      (connectCode == 407 || connectCode == 401))
    return fail(requestError(
        req,
        proxyLoginMessage(t.proxyDemand, proxyLoginGiven()
                                             ? "the proxy refused the login given in HTTPS_PROXY"
                                             : "give it in HTTPS_PROXY, as http://USER:PASSWORD@HOST:PORT, or ask for "
                                               "velquor-signer to be let through"),
        connectCode));
  if (o.result == CURLE_ABORTED_BY_CALLBACK && t.plain)
    return fail(requestError(req, http::kPlainHttpRefused, o.result));
  if (o.result != CURLE_OK) return fail(requestError(req, *detail ? detail : curl_easy_strerror(o.result), o.result));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace

Result<HttpResponse> CurlTransport::send(const Context& ctx, const HttpRequest& req) {
  CURL* e = easy_.get();
  CURLM* m = multi_.get();
  if (const auto bad = http::refusedHeader(req)) return fail(requestError(req, *bad, 0));
  const auto origin = originOf(req.url.c_str());
  if (!origin) return fail(requestError(req, "the address does not parse as a URL", CURLE_URL_MALFORMAT));
  Transfer& t = state_->transfer;
  t = Transfer{};
  t.easy = e;
  t.origin = *origin;
  t.url = &req.url;
  t.plain = req.url.size() >= 5 && strncasecmp(req.url.c_str(), "http:", 5) == 0;
  t.upload = req.body;
  // However this call ends, no option points into its caller's request.
  struct Release {
    CURL* e;
    Transfer& t;
    ~Release() {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
      t.url = nullptr;
      t.upload = {};
    }
  } release{e, t};
  if (req.authorization && req.authorization != authorizationFor_) {
    authorizationFor_ = req.authorization;
    authorizationLine_ = std::make_unique<SecretText>("Authorization: ", req.authorization->view());
  }
  headersFor(req);
  state_->detail[0] = '\0';
  if (auto set = setUp(e, req, t, state_->list.data()); !set) return fail(set.error());
  if (const CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK)
    return fail(requestError(req, curl_multi_strerror(mc), mc));
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m, e};
  auto outcome = pump(m, e, ctx, req);
  if (!outcome) return fail(outcome.error());
  return classify(e, req, t, *outcome, state_->detail);
}

}  // namespace velquor::posix
