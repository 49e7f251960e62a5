// The WinHTTP transport over a strict fake of WinHTTP: what Wine cannot show
// (a handle closed while a call on it runs, or twice; a call on a closed
// handle; proxy sign-in), and that answers are read to their end on kept
// connection handles. Any call the script does not expect is a fault.
// And over the system's WinHTTP, against a server that stalls mid-body.
// winsock2.h before anything that brings in windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/windows/http_winhttp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

using namespace std::chrono_literals;

// What the fake's server side does, one answer per send.
struct Answer {
  // Not explicit and with a default for each argument, so that a case can write {200, "[1]"} and
  // HandleState can hold an Answer before a send.
  Answer(DWORD st = 200, std::string b = {}, DWORD offered = 0, std::wstring demand = {})
      : status(st), body(std::move(b)), schemes(offered), proxyAuthenticate(std::move(demand)) {}
  DWORD status;
  std::string body;
  std::wstring location;
  DWORD schemes;  // offered for the proxy, with a 407
  std::wstring proxyAuthenticate;
};

// Each send that is let through takes the front answer. stallReceive holds up one receive and is
// then cleared, so a later request gets past; stallAfterBody stays on for the whole script.
struct Script {
  std::deque<Answer> answers;
  std::wstring refused;         // an address that refuses connections
  bool stallReceive = false;    // the first status never comes until released
  bool stallAfterBody = false;  // the body's first bytes, then silence until released
};

// The entry stays in the map after the close, with open false: that is how a second close or a
// late call is told from a good one.
struct HandleState {
  bool open = true;
  bool request = false;
  // Raised only around a stall. The other fake calls hold the mutex from start to end, so no close
  // can fall inside them.
  int calls = 0;        // in progress
  std::wstring server;  // a session's: its name
  std::vector<std::wstring> headers;
  Answer answer;
  std::size_t read = 0;
  bool ended = false;  // a read found the body's end
};

// State shared by the fake functions, the test and the transport's worker threads, all under mu.
// make, use and waitReleased expect the caller to hold it; reset, release, allClosed and
// faultsSoFar take it themselves and must not be called with it held.
struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  Script script;
  bool released = false;
  // Not put back by reset, so a handle value is not handed out twice: a call left over from an
  // earlier script meets an unknown handle, not a new one's state.
  std::uintptr_t next = 0x100;
  std::map<HINTERNET, HandleState> handles;
  std::vector<std::string> faults;
  std::vector<std::wstring> servers;   // connected to, in order
  std::vector<std::wstring> sessions;  // the session of each
  // Counts a read that returned zero bytes at the end, once per request handle; taking the last
  // byte of a body is not enough.
  int endsRead = 0;                    // answers read to their end
  std::vector<std::wstring> sentHeaders;
  std::vector<DWORD> credentials;  // schemes given for the proxy
  int sends = 0;

  void reset(Script s) {
    std::lock_guard lock(mu);
    script = std::move(s);
    released = false;
    handles.clear();
    faults.clear();
    servers.clear();
    sessions.clear();
    endsRead = 0;
    sentHeaders.clear();
    credentials.clear();
    sends = 0;
  }
  HINTERNET make(std::wstring server = {}) {
    auto h = reinterpret_cast<HINTERNET>(next += 8);
    handles[h].server = std::move(server);
    return h;
  }
  // The handle a call is made on; a fault unless it is open.
  HandleState* use(HINTERNET h, const char* call) {
    // The pointer stays good while the caller holds mu, even if make adds handles, since std::map
    // does not move its entries. On null the caller fails its call, and the fault is already
    // noted.
    auto it = handles.find(h);
    if (it == handles.end() || !it->second.open) {
      faults.push_back(std::string(call) + " on a closed or unknown handle");
      return nullptr;
    }
    return &it->second;
  }
  void waitReleased(std::unique_lock<std::mutex>& lock, HINTERNET h) {
    // The wait gives up mu, so other threads can open, use and close handles meanwhile; the raised
    // count lets fakeClose catch a close of this one. Once released is set it stays so until
    // reset, and later stalls return at once.
    ++handles[h].calls;
    cv.wait(lock, [&] { return released; });
    --handles[h].calls;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool allClosed(std::chrono::milliseconds within, bool requestsOnly = true) {
    std::unique_lock lock(mu);
    // By default connections and sessions are left out, as they may outlive a request. fakeClose
    // wakes this wait after each close; false means something was still open when the time ran
    // out.
    return cv.wait_for(lock, within, [&] {
      for (const auto& [h, st] : handles)
        if (st.open && (st.request || !requestsOnly)) return false;
      return true;
    });
  }
  std::vector<std::string> faultsSoFar() {
    std::lock_guard lock(mu);
    return faults;
  }
};

Fake gFake;  // outlives every worker a test leaves behind

HINTERNET WINAPI fakeConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT, DWORD) {
  std::lock_guard lock(gFake.mu);
  auto* s = gFake.use(session, "WinHttpConnect");
  if (!s) return nullptr;
  gFake.sessions.push_back(s->server);
  gFake.servers.push_back(server);
  return gFake.make(server);
}
HINTERNET WINAPI fakeOpenRequest(HINTERNET connection, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) {
  std::lock_guard lock(gFake.mu);
  auto* c = gFake.use(connection, "WinHttpOpenRequest");
  if (!c) return nullptr;
  const std::wstring server = c->server;
  // The request carries its connection's server name, which fakeSend compares with the refused
  // address.
  const HINTERNET h = gFake.make(server);
  gFake.handles[h].request = true;
  return h;
}
BOOL WINAPI fakeAddHeaders(HINTERNET request, LPCWSTR line, DWORD, DWORD) {
  std::lock_guard lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpAddRequestHeaders");
  if (!r) return FALSE;
  r->headers.push_back(line);
  return TRUE;
}
BOOL WINAPI fakeSend(HINTERNET request, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  std::lock_guard lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpSendRequest");
  if (!r) return FALSE;
  // A refusal takes no answer from the script and is not counted as a send, so the answer is still
  // there for the next address.
  if (r->server == gFake.script.refused) {
    ::SetLastError(ERROR_WINHTTP_CANNOT_CONNECT);
    return FALSE;
  }
  ++gFake.sends;
  // Replaced at each send: the test sees the headers of the latest one, in the order they were
  // added.
  gFake.sentHeaders = r->headers;
  if (gFake.script.answers.empty()) {
    gFake.faults.push_back("a send the script has no answer for");
    ::SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
    return FALSE;
  }
  r->answer = gFake.script.answers.front();
  gFake.script.answers.pop_front();
  // A handle sent a second time, as after a proxy's 407, reads its new answer from the start.
  r->read = 0;
  return TRUE;
}
BOOL WINAPI fakeReceive(HINTERNET request, LPVOID) {
  std::unique_lock lock(gFake.mu);
  if (!gFake.use(request, "WinHttpReceiveResponse")) return FALSE;
  if (gFake.script.stallReceive) {
    // Cleared before waiting, since the wait gives up the lock and the next request must find its
    // receive unblocked.
    gFake.script.stallReceive = false;
    gFake.waitReleased(lock, request);
    ::SetLastError(ERROR_WINHTTP_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI fakeQueryHeaders(HINTERNET request, DWORD level, LPCWSTR, LPVOID buf, LPDWORD len, LPDWORD index) {
  std::lock_guard lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpQueryHeaders");
  if (!r) return FALSE;
  // Gives one value per header: with an index the first call copies it and moves the index to 1,
  // and the next reports the header as not found, which ends a caller's loop over repeated
  // headers. The length is in bytes, and no closing NUL is written.
  auto text = [&](const std::wstring& v) {
    if (v.empty() || (index && *index > 0)) {
      ::SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
      return FALSE;
    }
    std::memcpy(buf, v.data(), v.size() * sizeof(wchar_t));
    *len = static_cast<DWORD>(v.size() * sizeof(wchar_t));
    if (index) ++*index;
    return TRUE;
  };
  if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    *static_cast<DWORD*>(buf) = r->answer.status;
    return TRUE;
  }
  if (level == WINHTTP_QUERY_LOCATION) return text(r->answer.location);
  if (level == WINHTTP_QUERY_PROXY_AUTHENTICATE) return text(r->answer.proxyAuthenticate);
  // The strictness is meant: a transport that starts to ask for another header needs a branch here
  // first.
  gFake.faults.push_back("WinHttpQueryHeaders for an unexpected header");
  return FALSE;
}
BOOL WINAPI fakeQueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target) {
  std::lock_guard lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpQueryAuthSchemes");
  if (!r) return FALSE;
  // WinHTTP can name the schemes only after an answer that demands a login, so asking at any other
  // status is a fault.
  if (r->answer.status != HTTP_STATUS_PROXY_AUTH_REQ) gFake.faults.push_back("auth schemes asked without a 407");
  *supported = *first = r->answer.schemes;
  *target = WINHTTP_AUTH_TARGET_PROXY;
  return TRUE;
}
BOOL WINAPI fakeSetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password, LPVOID) {
  std::lock_guard lock(gFake.mu);
  if (!gFake.use(request, "WinHttpSetCredentials")) return FALSE;
  // Null user and password make WinHTTP sign in as the Windows user. A name or password given
  // here, or a target other than the proxy, is a fault.
  if (target != WINHTTP_AUTH_TARGET_PROXY || user || password)
    gFake.faults.push_back("credentials other than the user's own");
  gFake.credentials.push_back(scheme);
  return TRUE;
}
BOOL WINAPI fakeAvailable(HINTERNET request, LPDWORD arrived) {
  std::unique_lock lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpQueryDataAvailable");
  if (!r) return FALSE;
  *arrived = static_cast<DWORD>(r->answer.body.size() - r->read);
  // All that is left of the body counts as arrived, so zero normally means the end. With the stall
  // on, the call hangs at that point instead, as for a server that has sent part of its body and
  // gone silent.
  if (*arrived == 0 && gFake.script.stallAfterBody) {
    gFake.waitReleased(lock, request);
    ::SetLastError(ERROR_WINHTTP_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI fakeRead(HINTERNET request, LPVOID buf, DWORD want, LPDWORD got) {
  std::unique_lock lock(gFake.mu);
  auto* r = gFake.use(request, "WinHttpReadData");
  if (!r) return FALSE;
  const std::size_t left = r->answer.body.size() - r->read;
  const std::size_t n = std::min<std::size_t>(want, left);
  // Past what has arrived, WinHTTP would wait for more; at the end it says so.
  if (want > left && left > 0) gFake.faults.push_back("a read of more than has arrived");
  // For the body "[1]" a read of three bytes empties it but does not count; the read after it,
  // which gets zero, does. ended keeps further reads at the end from counting again.
  if (left == 0 && !r->ended) {
    r->ended = true;
    ++gFake.endsRead;
  }
  std::memcpy(buf, r->answer.body.data() + r->read, n);
  r->read += n;
  *got = static_cast<DWORD>(n);
  return TRUE;
}
BOOL WINAPI fakeClose(HINTERNET h) {
  std::lock_guard lock(gFake.mu);
  auto it = gFake.handles.find(h);
  if (it == gFake.handles.end() || !it->second.open) {
    gFake.faults.push_back("a handle closed twice, or one never opened");
  } else {
    // The faults are only noted and the call still succeeds, so the transport runs on and the test
    // reports them through faultsSoFar.
    if (it->second.calls > 0) gFake.faults.push_back("a handle closed while a call on it runs");
    it->second.open = false;
  }
  gFake.cv.notify_all();
  return TRUE;
}
// Options and timeouts are accepted unseen; what is checked is that the handle is still open.
BOOL WINAPI fakeSetOption(HINTERNET h, DWORD, LPVOID, DWORD) {
  std::lock_guard lock(gFake.mu);
  return gFake.use(h, "WinHttpSetOption") ? TRUE : FALSE;
}
BOOL WINAPI fakeSetTimeouts(HINTERNET h, int, int, int, int) {
  std::lock_guard lock(gFake.mu);
  return gFake.use(h, "WinHttpSetTimeouts") ? TRUE : FALSE;
}

class WinHttpTransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<WinHttpTransport> transport(Script s, std::chrono::milliseconds deadline = 10s) {
    // Must come before the sessions are made, as it empties the handle table: a session made
    // earlier would be unknown to fakeConnect.
    gFake.reset(std::move(s));
    auto api = std::make_shared<WinHttpTransport::Api>();
    api->connect = fakeConnect;
    api->openRequest = fakeOpenRequest;
    api->addHeaders = fakeAddHeaders;
    api->sendRequest = fakeSend;
    api->receive = fakeReceive;
    api->queryHeaders = fakeQueryHeaders;
    api->queryAuthSchemes = fakeQueryAuthSchemes;
    api->setCredentials = fakeSetCredentials;
    api->available = fakeAvailable;
    api->read = fakeRead;
    api->close = fakeClose;
    api->setOption = fakeSetOption;
    api->setTimeouts = fakeSetTimeouts;
    {
      std::lock_guard lock(gFake.mu);
      // The two sessions differ by name alone. fakeConnect records that name, which shows whether
      // a request went by way of the proxy settings or direct.
      session_ = api->session = gFake.make(L"proxied");
      api->direct = gFake.make(L"direct");
    }
    return WinHttpTransport::over(std::move(api), deadline);
  }
  // Every handle of the requests closed once, by then; no fault seen.
  void expectHandlesClosedOnce() {
    // The wait comes first because a worker may close its request a little after send has
    // returned; the faults are read once the closes are done.
    EXPECT_TRUE(gFake.allClosed(5s));
    EXPECT_EQ(gFake.faultsSoFar(), std::vector<std::string>{});
  }
  static HttpRequest post(std::string url) {
    return {"POST", std::move(url), {{"Authorization", "Bearer k"}}, "{}", {}};
  }

  HINTERNET session_ = nullptr;
  Context ctx_;
};

TEST_F(WinHttpTransportTest, OnceTheStatusIsInAStalledBodyEndsTheAnswerNotTheRequest) {
  Script s;
  s.answers = {{200, "12345"}};
  s.stallAfterBody = true;
  // The short deadline is what ends the stalled body: with the status and five bytes in hand, send
  // has to return them as an answer instead of a timeout.
  auto t = transport(s, 300ms);
  auto r = t->send(ctx_, post("https://ws.example/api"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "12345");
  // The call for more data still hangs, and closing its handle now would be a fault. It has to be
  // let go before the closes can be waited for.
  gFake.release();
  expectHandlesClosedOnce();
}

TEST_F(WinHttpTransportTest, AGivenUpRequestReturnsAtOnceAndItsWorkerClosesEachHandleOnceWhenDone) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    Context ctx;
    Script s;
    // The stalled request takes "[]" at its send, before its receive hangs, which leaves "next"
    // for the request made meanwhile.
    s.answers = {{200, "[]"}, {200, "next"}};
    s.stallReceive = true;
    // When cancelling, the deadline is far off, so that only the cancel at 100 ms can end the
    // request; otherwise 200 ms does. The 2 s bound below leaves room for both and lies well under
    // the 10 s.
    auto t = transport(s, cancel ? 10s : 200ms);
    std::thread canceller;
    if (cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
      });
    const auto started = std::chrono::steady_clock::now();
    auto r = t->send(ctx, post("https://ws.example/api"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(cancel ? "the request was cancelled" : "timed out"), std::string::npos)
        << r.error().message();
    // The worker still waits in its call: nothing of its is closed under it,
    // and the next request goes out meanwhile.
    auto next = t->send(Context{}, post("https://ws.example/api"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "next");
    // False is what is wanted: the given-up request must still be open after 100 ms, because its
    // receive has not returned.
    EXPECT_FALSE(gFake.allClosed(100ms));
    gFake.release();
    expectHandlesClosedOnce();
    // The connection and the sessions go with the transport, once the
    // worker it left is done.
    t.reset();
    // With false the connections and sessions count too, not just the requests.
    EXPECT_TRUE(gFake.allClosed(5s, false));
    EXPECT_EQ(gFake.faultsSoFar(), std::vector<std::string>{});
  }
}

TEST_F(WinHttpTransportTest, PlainHttpGoesToALoopbackAddressWithTheNameInHost) {
  const struct {
    const char* url;
    std::vector<std::wstring> servers;  // for two requests in a row
    const wchar_t* host;
  } cases[] = {
      {"http://acme.localhost:8080/x", {L"[::1]", L"127.0.0.1"}, L"Host: acme.localhost:8080"},
      {"http://localhost:8080/x", {L"[::1]", L"127.0.0.1"}, L"Host: localhost:8080"},
      {"http://127.0.0.1:8080/x", {L"127.0.0.1"}, L"Host: 127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Script s;
    s.answers = {{200, "a"}, {200, "b"}};
    s.refused = L"[::1]";  // a workspace on IPv4 alone
    auto t = transport(s);
    for (const char* body : {"a", "b"}) {
      auto r = t->send(ctx_, post(c.url));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, body);
    }
    // The second request on the connection handle the first one found.
    EXPECT_EQ(gFake.servers, c.servers);
    EXPECT_EQ(gFake.sessions, std::vector<std::wstring>(c.servers.size(), L"direct"));
    // One block of lines, the Host first.
    ASSERT_EQ(gFake.sentHeaders.size(), 1u);
    EXPECT_TRUE(gFake.sentHeaders.front().starts_with(std::wstring(c.host) + L"\r\n"))
        << utf8(gFake.sentHeaders.front());
    EXPECT_EQ(gFake.endsRead, 2);
    expectHandlesClosedOnce();
  }
  // On IPv6 alone.
  Script six;
  six.answers = {{200, "six"}};
  six.refused = L"127.0.0.1";
  auto t = transport(six);
  auto r = t->send(ctx_, post("http://localhost:8080/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(gFake.servers, std::vector<std::wstring>{L"[::1]"});

  auto elsewhere = t->send(ctx_, post("http://example.com:8080/"));
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message().find("plain http goes only to this machine"), std::string::npos);
  EXPECT_EQ(gFake.servers.size(), 1u);
  expectHandlesClosedOnce();
}

// WinHTTP gives a connection back to its pool only after a read that
// reaches the answer's end: each answer is read to it, empty ones too, on
// one connection handle, except one past the limit, which is cut off.
TEST_F(WinHttpTransportTest, AnswersAreReadToTheirEndOnOneConnectionUnlessPastTheLimit) {
  Script s;
  s.answers = {{200, "[1]"}, {204, ""}, {200, std::string(kMaxBody + 10, 'x')}, {200, "{}"}};
  auto t = transport(s);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    auto r = t->send(ctx_, post("https://ws.example/api/" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().message();
    sizes.push_back(r->body.size());
  }
  // The third body is cut from kMaxBody + 10 bytes to kMaxBody and its end is not read, so three
  // ends are counted for four answers. The fourth request still goes out on the same connection
  // handle.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0, kMaxBody, 2}));
  EXPECT_EQ(gFake.servers, std::vector<std::wstring>{L"ws.example"});
  EXPECT_EQ(gFake.sessions, std::vector<std::wstring>{L"proxied"});
  EXPECT_EQ(gFake.endsRead, 3);
  expectHandlesClosedOnce();
}

TEST_F(WinHttpTransportTest, AProxyThatAsksForALoginGetsWindowsSignInOnceElseNamesItsDemand) {
  const Answer basic{407, "", WINHTTP_AUTH_SCHEME_BASIC, L"Basic realm=\"corp\""};
  // Two schemes are offered here and Negotiate is to be taken; the next answer offers NTLM beside
  // Basic and NTLM is to be taken. Basic alone gets no credentials at all.
  const Answer negotiate{407, "", WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM, L"Negotiate"};
  const Answer ntlm{407, "", WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_BASIC, L"NTLM"};
  const struct {
    const char* name;
    std::deque<Answer> answers;
    std::vector<DWORD> credentials;
    const char* message;  // empty: the answer gets through
  } cases[] = {
      {"basic", {basic}, {}, "the proxy asks for a login (Basic realm=\"corp\") that velquor-signer cannot give: ask"},
      {"negotiate", {negotiate, {200, "ok"}}, {WINHTTP_AUTH_SCHEME_NEGOTIATE}, ""},
      {"ntlm", {ntlm, {200, "ok"}}, {WINHTTP_AUTH_SCHEME_NTLM}, ""},
      {"sign-in refused",
       {negotiate, negotiate},
       {WINHTTP_AUTH_SCHEME_NEGOTIATE},
       "the proxy refused this user's Windows sign-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answers = c.answers;
    auto t = transport(s);
    auto r = t->send(ctx_, post("https://ws.example/api"));
    EXPECT_EQ(gFake.credentials, c.credentials);
    if (*c.message) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().code(), 407);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    // Each scripted answer is used and no send goes beyond them: one for Basic, two for the
    // others. A second 407 is therefore final and does not start another sign-in.
    EXPECT_EQ(gFake.sends, static_cast<int>(c.answers.size()));
    expectHandlesClosedOnce();
  }
}

// One connection on 127.0.0.1: the request read, then a status, half the
// announced body, and silence until the test ends.
class StallingServer {
 public:
  StallingServer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // Port 0 lets the system choose a free port, and getsockname reads back which. The socket
    // listens before the thread starts, so a client may connect before accept is reached.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket: " << ::WSAGetLastError();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      // Ten bytes are announced and five sent, so the client has to wait for the rest.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
      ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
      // The socket stays open until the test is over, since closing it would end the body early
      // instead of stalling it.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
      ::closesocket(c);
    });
  }
  // The flag wakes a thread that has answered, and closing the listener makes accept fail in one
  // that no client reached. Both have to come before the join, which would otherwise wait for
  // good.
  ~StallingServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::closesocket(listener_);
    thread_.join();
    ::WSACleanup();
  }
  int port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(WinHttpTransportSystem, OnceTheStatusIsInAStalledBodyEndsTheAnswerNotTheRequest) {
  // Declared first and so destroyed last: the connection is still held open while the transport
  // goes away.
  StallingServer server;
  auto t = WinHttpTransport::create("velquor-signer/test", 1s);
  ASSERT_TRUE(t) << t.error().message();
  Context ctx;
  HttpRequest req{"POST", "http://localhost:" + std::to_string(server.port()) + "/api", {}, "{}", {}};
  auto r = (*t)->send(ctx, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "12345");
}

// A port that was just free: nothing listens there.
int closedPort() {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at 0 for bind to choose, so the number has to be read back before the socket
  // is closed.
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  ::WSACleanup();
  return ntohs(a.sin_port);
}

TEST(WinHttpTransportSystem, AWorkspaceThatCannotBeReachedIsSaidInWordsNotANumberAlone) {
  auto t = WinHttpTransport::create("velquor-signer/test", 1s);
  ASSERT_TRUE(t) << t.error().message();
  Context ctx;
  HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(closedPort()) + "/api", {}, {}, {}};
  auto r = (*t)->send(ctx, req);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // The system's error number stays in code() for callers, while the message must not fall back on
  // the bare "winapi error" form.
  EXPECT_EQ(r.error().code(), ERROR_WINHTTP_CANNOT_CONNECT) << m;
  EXPECT_EQ(m.find("winapi error"), std::string::npos) << m;
}

}  // namespace
}  // namespace velquor::windows
