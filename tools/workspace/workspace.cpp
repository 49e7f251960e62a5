#include "workspace.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace velquor::workspace {
namespace {

std::string b64(const unsigned char* p, std::size_t n) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes: 32 bytes give 44 characters in a
  // buffer of 45, cut to 44 afterwards.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::string> unb64(const std::string& s) {
  if (s.size() % 4) return std::nullopt;
  std::string out(s.size() / 4 * 3 + 1, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, which are taken off here: "TQ==" decodes to 3
  // bytes, of which 1 is data. The subtraction cannot pass below zero, since text ending in '='
  // has at least four characters by now.
  std::size_t n = static_cast<std::size_t>(len);
  if (s.ends_with("=="))
    n -= 2;
  else if (s.ends_with("="))
    n -= 1;
  out.resize(n);
  return out;
}

// The value of one string member of a JSON object body, read as JSON: any
// valid spelling of the body is understood.
std::optional<std::string> member(const std::string& body, const std::string& name) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The public key of a certificate; none when it does not parse.
KeyPtr publicKeyOf(const std::string& certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
  if (!cert) return nullptr;
  return KeyPtr(X509_get_pubkey(cert.get()), EVP_PKEY_free);
}

// The end of a certificate's validity, in seconds since the epoch.
std::optional<std::time_t> notAfterOf(const std::string& certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
  std::tm end{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) return std::nullopt;
  return timegm(&end);
}

// digest is the finished SHA-256 value, not the message; naming the hash lets OpenSSL check the
// identifier inside a PKCS#1 signature. A null key, as before any registration, fails, and so does
// an error return, which is not 1.
bool verifyWith(EVP_PKEY* key, const std::string& digest, const std::string& sig) {
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

}  // namespace

bool verifySignature(const std::string& certDer, const std::string& digest, const std::string& sig) {
  return verifyWith(publicKeyOf(certDer).get(), digest, sig);
}

struct Workspace::Impl {
  Scenario scenario;
  Record rec;
  KeyPtr registeredKey;  // read once per registration, not at every post
  std::optional<std::time_t> registeredEnd;
  std::set<std::string> signedIds;
  std::set<std::pair<std::string, int>> peers;
  std::map<std::string, std::size_t> index;  // pending id -> position, the last of equal ids
  std::size_t indexed = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool stopping = false;

  // Faults are served in the order they were queued, one per request. An unauthorised request is
  // turned away before this and uses none up.
  std::optional<Fault> takeFault(Endpoint e) {
    auto& q = scenario.faults[e];
    if (q.empty()) return std::nullopt;
    Fault f = q.front();
    q.pop_front();
    return f;
  }

  // Looked up by id through an index, so a long pending list costs a post
  // no more than a short one. Requests are only ever added.
  void indexPending() {
    // Goes on where the last call stopped, so the list must not be shortened or reordered. Ids a,
    // b, a leave a at position 2 and b at 1.
    for (; indexed < scenario.pending.size(); ++indexed) index[scenario.pending[indexed].id] = indexed;
  }
  // The pointer leads into the pending list itself and may be used only while mu is held:
  // addPending() grows the same list.
  const Pending* find(const std::string& id) {
    indexPending();
    const auto it = index.find(id);
    return it == index.end() ? nullptr : &scenario.pending[it->second];
  }
  // Cheap enough to test at every change: only listed ids are ever signed.
  bool allSigned() {
    // Both sides count distinct ids, so a repeated id or a repeated signature counts once. With
    // nothing pending, 0 equals 0 and the answer is true.
    indexPending();
    return signedIds.size() == index.size();
  }

  bool authorised(const httplib::Request& req) {
    const bool ok = req.get_header_value("Authorization") == "Bearer " + scenario.token;
    if (!ok) ++rec.unauthorised;
    return ok;
  }

  void noteHeaders(const httplib::Request& req) {
    rec.userAgents.push_back(req.get_header_value("User-Agent"));
    rec.hosts.push_back(req.get_header_value("Host"));
    if (req.has_header("Expect")) rec.expectHeaders.push_back(req.get_header_value("Expect"));
    if (req.has_header("Transfer-Encoding")) rec.transferEncodings.push_back(req.get_header_value("Transfer-Encoding"));
    if (req.has_header("Content-Type")) rec.contentTypes.push_back(req.get_header_value("Content-Type"));
  }

  // What every request gets first: counted, its headers noted, the key
  // checked, and a forced answer served if one waits. True when answered.
  bool answeredFirst(std::unique_lock<std::mutex>& lock, const httplib::Request& req, httplib::Response& res,
                     int Record::*counter, Endpoint endpoint);
  bool dropNext = false;  // a fault asked for this request's connection to end unanswered
  void dropConnectionOf(const httplib::Request& req, int port);
  void ackAtOnce(const httplib::Request& req, int port);
  std::map<int, int> sockets;  // a peer's port -> its accepted socket, as last found

  std::string listBody() {
    if (scenario.listBody) return *scenario.listBody;
    std::string body = "[";
    for (const auto& p : scenario.pending) {
      if (signedIds.count(p.id)) continue;
      if (body.size() > 1) body += ',';
      body += "{\"id\":\"" + jsonEscape(p.id) + "\",\"digest\":\"" + jsonEscape(p.digest) + "\"}";
    }
    return body + "]";
  }
};

namespace {

// Sends a forced answer; false when there was none. A delay ends early when
// the workspace stops, so a test never waits for a slow answer nobody reads.
bool serveFault(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stopping,
                std::optional<Fault> f, httplib::Response& res, bool& drop) {
  // Entered with the lock held. False returns with it still held and the handler goes on; true
  // returns with it released, so the caller must leave without touching shared state.
  if (!f) return false;
  if (f->dropUnanswered) {
    drop = true;
    return false;  // handled as ever; the connection goes before the answer
  }
  if (f->delay.count() > 0) cv.wait_for(lock, f->delay, [&] { return stopping; });
  lock.unlock();
  std::string body = f->body;
  // Trailing spaces are whitespace to JSON, so the body grows without changing its meaning: "[]"
  // with padTo 10 gets eight.
  if (body.size() < f->padTo) body.append(f->padTo - body.size(), ' ');
  res.status = f->status;
  if (!f->location.empty()) res.set_header("Location", f->location);
  if (f->breakOff || f->stall) {
    // The provider runs after this function has returned, so it shares ownership of the body. cv
    // and stopping are held by reference: they are members of Impl, which outlives the server.
    auto shared = std::make_shared<std::string>(std::move(body));
    std::mutex* mu = lock.mutex();
    res.set_content_provider(
        shared->size(), "application/json",
        [shared, stall = f->stall, mu, &cv, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The full length is announced but only the first half is sent: of 100 bytes, 50 go out,
          // then the call at offset 50 returns false, which makes the server drop the connection.
          if (offset >= shared->size() / 2) {
            // Silent until the workspace stops, then the connection drops.
            if (stall) {
              std::unique_lock wait(*mu);
              cv.wait(wait, [&] { return stopping; });
            }
            return false;
          }
          sink.write(shared->data() + offset, shared->size() / 2 - offset);
          return true;
        });
  } else {
    res.set_content(body, "application/json");
  }
  return true;
}

}  // namespace

bool Workspace::Impl::answeredFirst(std::unique_lock<std::mutex>& lock, const httplib::Request& req,
                                    httplib::Response& res, int Record::*counter, Endpoint endpoint) {
  // Counting comes before the token check, so refused requests show up in the record too.
  ++(rec.*counter);
  const auto now = std::chrono::steady_clock::now();
  if (rec.registers + rec.lists + rec.posts == 1) rec.firstRequestAt = now;
  if (counter == &Record::lists && rec.lists == 1) rec.firstListAt = now;
  if (counter == &Record::lists) rec.lastListAt = now;
  if (peers.insert({req.remote_addr, req.remote_port}).second) ++rec.connections;
  noteHeaders(req);
  changed.notify_all();
  if (!authorised(req)) {
    res.status = 401;
    return true;
  }
  return serveFault(lock, changed, stopping, takeFault(endpoint), res, dropNext);
}

namespace {

// Whether fd is the accepted socket between this port and the peer's.
bool joins(int fd, int port, int peerPort) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  // One of these calls fails for anything but a connected socket, which rules out plain files and
  // the listening socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return false;
  const auto portOf = [](const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
  };
  return portOf(local) == port && portOf(peer) == peerPort;
}

// The socket a request came on, found by its two ends (the server does not
// say); -1 if it is gone.
int socketOf(const httplib::Request& req, int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // With the client in the same process, both ends of the connection show up here, and the local
    // port tells them apart: for a server on 8080 and a client on 50000, the accepted end has 8080
    // as its local port, the client's end 50000.
    if (joins(fd, port, req.remote_port)) return fd;
  }
  return -1;
}

}  // namespace

// Ends the connection a request came on before anything is answered on it:
// its socket is shut down under the server.
void Workspace::Impl::dropConnectionOf(const httplib::Request& req, int port) {
  dropNext = false;
  // Shut down but not closed: the descriptor still belongs to the server, and closing it here
  // would free its number for another socket.
  if (const int fd = socketOf(req, port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Once a request's head is in, its ACK goes out now rather than after the
// delayed-ACK wait; set again for every request, since the kernel leaves
// that mode by itself.
void Workspace::Impl::ackAtOnce(const httplib::Request& req, int port) {
  int fd = -1;
  {
    std::lock_guard lock(mu);
    const auto it = sockets.find(req.remote_port);
    // The remembered descriptor is tested again, since its number may by now belong to another
    // connection.
    if (it != sockets.end() && joins(it->second, port, req.remote_port)) fd = it->second;
  }
  if (fd < 0) {
    // The search through /proc runs without the mutex. A -1 stored below fails joins() next time
    // and so leads to a new search.
    fd = socketOf(req, port);
    std::lock_guard lock(mu);
    sockets[req.remote_port] = fd;
  }
  const int yes = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
}

Workspace::Workspace(Scenario s) : impl_(std::make_unique<Impl>()) { impl_->scenario = std::move(s); }

Workspace::~Workspace() { stop(); }

void Workspace::start(const std::optional<Tls>& tls, int port) {
  https_ = tls.has_value();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = false;  // started again after a stop
  }
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    // Each connection counts once: TLS 1.3 reports a done handshake again
    // for every session ticket the server sends afterwards.
    static const int ctxSlot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    static const int connSlot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* ctx = ssl->ssl_context();
    SSL_CTX_set_ex_data(ctx, ctxSlot, impl_.get());
    SSL_CTX_set_info_callback(ctx, [](const SSL* s, int where, int) {
      if (!(where & SSL_CB_HANDSHAKE_DONE) || SSL_get_ex_data(s, connSlot)) return;
      SSL_set_ex_data(const_cast<SSL*>(s), connSlot, const_cast<SSL*>(s));
      auto* im = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), ctxSlot));
      std::lock_guard lock(im->mu);
      ++im->rec.tlsHandshakes;
    });
    impl_->server = std::move(ssl);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl_->server;
  svr.set_keep_alive_max_count(1'000'000);
  svr.set_keep_alive_timeout(impl_->scenario.keepAliveSeconds);
  if (impl_->scenario.resetOnClose)
    // Accepted sockets inherit these from the listening one.
    svr.set_socket_options([](socket_t sock) {
      const int yes = 1;
      const linger abort{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
  Impl* im = impl_.get();
  if (impl_->scenario.ackAtOnce) {
    svr.set_tcp_nodelay(true);
    // Before the body is read: the client may be waiting for this ACK to send it.
    svr.set_pre_routing_handler([this, im](const httplib::Request& req, httplib::Response&) {
      im->ackAtOnce(req, port_);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  svr.Put("/api/v1/invoicing/signer/certificate", [im](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(im->mu);
    if (im->answeredFirst(lock, req, res, &Record::registers, Endpoint::Register)) return;
    const auto cert = member(req.body, "certificate");
    const auto der = cert ? unb64(*cert) : std::nullopt;
    if (!der) {
      res.status = 400;
      res.set_content("no certificate", "text/plain");
      return;
    }
    im->rec.registeredCertificate = *der;
    im->registeredKey = publicKeyOf(*der);
    im->registeredEnd = notAfterOf(*der);
    res.status = 204;
  });

  svr.Get("/api/v1/invoicing/signer/requests", [im](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(im->mu);
    if (im->answeredFirst(lock, req, res, &Record::lists, Endpoint::List)) return;
    res.set_content(im->listBody(), "application/json");
  });

  svr.Post(R"(/api/v1/invoicing/signer/requests/(.+))",
           [im, this](const httplib::Request& req, httplib::Response& res) {
             std::unique_lock lock(im->mu);
             if (im->answeredFirst(lock, req, res, &Record::posts, Endpoint::Post)) return;
             const std::string id = req.matches[1];
             const Pending* p = im->find(id);
             const auto sig = member(req.body, "signature");
             const auto sigBytes = sig ? unb64(*sig) : std::nullopt;
             const auto digest = p ? unb64(p->digest) : std::nullopt;
             if (!p || !sigBytes || !digest) {
               res.status = 404;
               res.set_content("no such request", "text/plain");
               return;
             }
             if (!verifyWith(im->registeredKey.get(), *digest, *sigBytes)) {
               ++im->rec.rejected;
               res.status = 400;
               res.set_content("the signature does not verify", "text/plain");
               return;
             }
             if (im->registeredEnd && std::time(nullptr) > *im->registeredEnd) ++im->rec.pastEnd;
             im->rec.accepted.push_back({id, req.target});
             im->rec.lastAcceptedAt = std::chrono::steady_clock::now();
             im->signedIds.insert(id);
             im->changed.notify_all();
             res.status = 200;
             if (im->dropNext) im->dropConnectionOf(req, port_);
           });

  const std::string& host = impl_->scenario.listenOn;
  if (port > 0)
    port_ = svr.bind_to_port(host, port) ? port : -1;
  else
    port_ = svr.bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("test workspace: cannot bind to " + host);
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Workspace::stop() {
  if (!impl_ || !impl_->server) return;
  {
    // Must come before the server's own stop: handlers in a delay or a stalled answer wait for
    // stopping, and the join would wait for them. The block ends before the join, as those
    // handlers need mu to wake.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string Workspace::address() const {
  const std::string& host = impl_->scenario.listenOn;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
  // [::1].
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(https_ ? "https" : "http") + "://" + shown + ":" + std::to_string(port_);
}

Record Workspace::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

void Workspace::addPending(const Pending& p) {
  std::lock_guard lock(impl_->mu);
  impl_->scenario.pending.push_back(p);
}

void Workspace::setDigest(const std::string& id, const std::string& digest) {
  std::lock_guard lock(impl_->mu);
  for (auto& p : impl_->scenario.pending)
    if (p.id == id) p.digest = digest;
}

void Workspace::addFault(Endpoint e, const Fault& f) {
  std::lock_guard lock(impl_->mu);
  impl_->scenario.faults[e].push_back(f);
}

// done runs with mu held, so it must look only at the record it is given: calling a method of this
// workspace that locks mu would deadlock. False means the time ran out with the condition unmet.
bool Workspace::waitFor(std::chrono::milliseconds timeout, const std::function<bool(const Record&)>& done) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->rec); });
}

bool Workspace::waitAllSigned(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->allSigned(); });
}

std::string Workspace::summary() const {
  std::lock_guard lock(impl_->mu);
  const auto& r = impl_->rec;
  return "workspace: connections=" + std::to_string(r.connections) +
         " tls-handshakes=" + std::to_string(r.tlsHandshakes) + " registrations=" + std::to_string(r.registers) +
         " lists=" + std::to_string(r.lists) + " posts=" + std::to_string(r.posts) +
         " verified=" + std::to_string(r.accepted.size()) + " rejected=" + std::to_string(r.rejected) +
         " pending=" + std::to_string(impl_->scenario.pending.size() - impl_->signedIds.size());
}

// Binding to port 0 makes the kernel pick a free one, which getsockname() then reads. The socket
// is closed before returning, so the port is not reserved and should be used soon.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("test workspace: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("test workspace: no free port");
  return ntohs(a.sin_port);
}

// Gives 32 random bytes, the length of the SHA-256 value verifyWith() expects, as 44 base64
// characters.
std::string randomDigest() {
  unsigned char d[32];
  RAND_bytes(d, sizeof d);
  return b64(d, sizeof d);
}

std::vector<std::string> uuidIds(int n) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(n));
  // The fixed seed makes the ids repeat from call to call: uuidIds(3) gives the first three of
  // uuidIds(5).
  std::mt19937_64 random(7);
  for (int i = 0; i < n; ++i) {
    char id[40];
    const auto a = random(), b = random();
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(b >> 48 & 0xfff), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    ids.emplace_back(id);
  }
  return ids;
}

}  // namespace velquor::workspace
