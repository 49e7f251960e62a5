#pragma once
// A test Velquor workspace on 127.0.0.1, over HTTP or HTTPS: it speaks the
// three signing requests, serves a scenario, records what it receives and
// verifies every posted signature against the registered certificate.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velquor::workspace {

enum class Endpoint { Register, List, Post };

// One forced answer, taken in turn from its endpoint's queue.
struct Fault {
  Fault(int st = 500, std::string b = {}) : status(st), body(std::move(b)) {}
  int status;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  std::size_t padTo = 0;               // the body is padded with spaces to this size
  bool breakOff = false;               // the body stops half-way, the connection drops
  bool stall = false;                  // the body stops half-way, the connection stays silent
  std::string location;                // a Location header, for redirects
  // For a post: taken as if answered (its signature counted), then the
  // connection ends with no answer at all, as when a connection drops after
  // the request arrived.
  bool dropUnanswered = false;
};

struct Pending {
  std::string id;
  std::string digest;  // as listed: normally base64 of 32 bytes
};

struct Scenario {
  std::string token = "test-token";
  std::vector<Pending> pending;
  std::map<Endpoint, std::deque<Fault>> faults;
  std::optional<std::string> listBody;  // served instead of the pending list
  int keepAliveSeconds = 120;           // how long an idle connection is kept
  bool resetOnClose = false;            // connections end with a reset (RST), not a close
  std::string listenOn = "127.0.0.1";   // the address listened on ("::1" for IPv6)
  // A request's head acked at once (TCP_QUICKACK), and answers sent without
  // Nagle's wait: a client that writes its body apart from its head (Wine's
  // WinHTTP) otherwise waits out the delayed ACK, 40 ms a request.
  bool ackAtOnce = true;
};

struct Post {
  std::string id;      // decoded
  std::string target;  // the raw request target
};

struct Record {
  int registers = 0, lists = 0, posts = 0;
  int connections = 0;    // TCP connections that sent at least one request
  int tlsHandshakes = 0;  // completed, resumed ones included
  std::chrono::steady_clock::time_point firstRequestAt, firstListAt, lastListAt, lastAcceptedAt;
  int unauthorised = 0;
  std::vector<Post> accepted;  // verified signatures, in arrival order
  int rejected = 0;            // signatures that failed verification
  int pastEnd = 0;             // verified, but made after the registered certificate's end
  std::vector<std::string> userAgents, hosts, expectHeaders, transferEncodings, contentTypes;
  std::string registeredCertificate;  // DER
};

struct Tls {
  std::string certFile, keyFile;
};

class Workspace {
 public:
  explicit Workspace(Scenario s);
  ~Workspace();

  // Starts on the scenario's address, at a free port unless one is named; HTTPS when tls
  // is given.
  void start(const std::optional<Tls>& tls = std::nullopt, int port = 0);
  void stop();
  int port() const { return port_; }
  std::string address() const;

  Record record() const;
  void addPending(const Pending& p);
  // The digest listed for a pending request from now on.
  void setDigest(const std::string& id, const std::string& digest);
  void addFault(Endpoint e, const Fault& f);
  // Waits until every pending request has a verified signature.
  bool waitAllSigned(std::chrono::milliseconds timeout) const;
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool(const Record&)>& done) const;
  std::string summary() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool https_ = false;
};

// Whether sig is a signature of the SHA-256 digest by the certificate's key
// (RSA PKCS#1 v1.5 or ECDSA), checked with OpenSSL.
bool verifySignature(const std::string& certDer, const std::string& digest, const std::string& sig);

// A random 32-byte digest in base64.
std::string randomDigest();

// Document ids as the workspace makes them: 36-character version-4 UUIDs,
// the n-th of a fixed sequence, so a backlog's list has the same size at
// every run.
std::vector<std::string> uuidIds(int n);

// A port on 127.0.0.1 that nothing listens on (free when this returns).
int unusedPort();

}  // namespace velquor::workspace
