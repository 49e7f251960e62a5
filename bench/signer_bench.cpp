// The program's speed, connections, idle cost, memory and start-up, measured
// side by side in one run against the test workspace over HTTPS on 127.0.0.1,
// next to the floor it cannot go below: one bare signature plus one bare
// keep-alive round trip of the same size.
//
//   signer_bench PATH-TO-velquor-signer [--quick]
// With VELQUOR_WINE_SIGNER naming the Windows build, a row of it under Wine.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/pem.hpp"
#include "keys/from_files.hpp"
#include "notify_socket.hpp"
#include "pki.hpp"
#include "platform/posix/crypto_openssl.hpp"
#include "platform/posix/pkcs11_store.hpp"
#include "platform/posix/system_posix.hpp"
#include "process.hpp"
#include "support/fakes.hpp"
#include "support/smart_card.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "workspace.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velquor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The size of the plain pass and of each paired pass. The table heading in main spells out
// "2,000", so the two have to change together.
constexpr int kDocuments = 2000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Ends a measurement by throwing. main catches it, prints the text and returns 1, so one failed
// check stops the run; measureWine catches what its own Wine passes throw and goes on.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The program's own base64, over the byte strings the benchmark keeps.
std::string b64(const std::string& bytes) {
  return base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string unb64(const std::string& text) {
  const auto bytes = base64::decode(text);
  require(bytes.has_value(), "base64");
  return {bytes->begin(), bytes->end()};
}

// One SHA-256 digest signed as the program signs it: PKCS#1 v1.5 or ECDSA.
std::string sign(EVP_PKEY* key, const std::string& digest) {
  // The context is made anew for each signature, so its set-up is part of the bare cost that
  // measureKey reports.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  require(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "sign init");
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  require(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1, "sign md");
  // The first EVP_PKEY_sign call has no output buffer and just reports the largest size a
  // signature can have; the second one signs.
  std::size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  require(EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) == 1, "sign size");
  std::string sig(len, '\0');
  require(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d, digest.size()) == 1, "sign");
  // An ECDSA signature is DER and varies in length. For P-256 the size asked for is 72 bytes while
  // the signature is often 70 or 71, so the unused tail has to go before the bytes are encoded.
  sig.resize(len);
  return sig;
}

// What the kernel has on a process: CPU time of all its threads, resident
// memory, and how often its threads went to sleep and woke again.
struct ProcStat {
  double cpuMs = 0;
  // Both in KiB, as /proc gives them: VmRSS is the memory resident now, VmHWM the highest it has
  // been since the process began.
  long rssKb = 0, peakKb = 0;
  long wakeups = 0;
};

// std::stol skips the blanks after the colon and stops at the unit, so "VmRSS:     5120 kB" gives
// 5120; a field that is absent gives 0. The name also matches inside a longer one:
// "voluntary_ctxt_switches" is the tail of "nonvoluntary_ctxt_switches", and the right line is
// found because the kernel prints it first.
long statusField(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + name.size() + 1));
}

// This process's CPU, the in-process workspace's threads with it.
double selfCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

// The process must still be running: once it is gone its task directory is too, and the directory
// iterator throws. Callers therefore take this snapshot before they send the signal that ends it.
// The sums cover the threads alive at that moment.
ProcStat procStat(pid_t pid) {
  ProcStat s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream f(base + "/status");
  std::stringstream text;
  text << f.rdbuf();
  s.rssKb = statusField(text.str(), "VmRSS");
  s.peakKb = statusField(text.str(), "VmHWM");
  for (const auto& task : fs::directory_iterator(base + "/task")) {
    // The first number in schedstat is the thread's time on a CPU in nanoseconds. It is far finer
    // than the clock ticks in /proc/PID/stat, which matters for an idle turn that may cost less
    // than one tick.
    std::ifstream sched(task.path() / "schedstat");
    long long onCpuNs = 0;
    sched >> onCpuNs;
    s.cpuMs += static_cast<double>(onCpuNs) / 1e6;
    std::ifstream ts(task.path() / "status");
    std::stringstream t;
    t << ts.rdbuf();
    s.wakeups += statusField(t.str(), "voluntary_ctxt_switches");
  }
  return s;
}

// dir is the temporary directory that holds everything the run writes, and main removes it at the
// end. The measurements share the seals that measureKey leaves below it, and the pki files let
// their servers and clients trust each other.
struct Setup {
  std::string dir;
  testpki::DemoFiles pki;
};

struct KeyRun {
  std::string name;
  testpki::KeyType type;
  double signUs = 0, programSignUs = 0, roundTripUs = 0;
  double passS = 0, perDocUs = 0;
  int connections = 0, handshakes = 0;
  double peakMiB = 0;
  double startupMs = 0;
  double programCpuUs = 0, workspaceCpuUs = 0;  // per document, start-up included
};

workspace::Scenario pending(int n) {
  workspace::Scenario s;
  s.token = "bench-access-key";
  // Ids as the workspace makes them (36-character UUIDs), as the backlog's
  // are: a longer id costs every request a little, so the passes compare
  // only alike.
  for (const auto& id : workspace::uuidIds(n)) s.pending.push_back({id, workspace::randomDigest()});
  return s;
}

// The seal is taken from the directory above home, so home must sit directly beneath the directory
// where measureKey wrote it: P-256/backlog-home finds P-256/seal.pem. The path runs through home
// itself, which is why home is created before the program starts.
std::unique_ptr<e2e::Process> startSigner(const std::string& binary, const Setup& setup, const std::string& home,
                                          const workspace::Workspace& ws, const std::string& every) {
  fs::create_directories(home);
  std::vector<std::string> args{binary,
                                "-server",
                                "https://localhost:" + std::to_string(ws.port()),
                                "-token",
                                "bench-access-key",
                                "-cert-file",
                                home + "/../seal.pem",
                                "-key-file",
                                home + "/../seal.key"};
  // An empty value leaves the option out, and the program then runs at its own default interval.
  if (!every.empty()) args.insert(args.end(), {"-every", every});
  return std::make_unique<e2e::Process>(
      args, std::map<std::string, std::string>{{"HOME", home}, {"SSL_CERT_FILE", setup.pki.caCert}, {"TZ", "UTC"}}, "",
      home);
}

// Reports the whole piece as taken, since a smaller number would make libcurl fail the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Keep-alive HTTPS round trips on one handle, each a post of the given size
// that the workspace verifies and accepts, as it does the program's.
class RoundTrips {
 public:
  // The certificate is registered before the first post, because the workspace checks each
  // signature against it. The constructor's requests also open the connection, so the TCP and TLS
  // handshakes are over before microsEach starts its clock.
  RoundTrips(const workspace::Workspace& ws, const Setup& setup, const std::string& certDer, std::string path,
             std::string body)
      : h_(curl_easy_init()),
        base_("https://localhost:" + std::to_string(ws.port()) + "/api/v1/invoicing/signer"),
        path_(std::move(path)),
        body_(std::move(body)) {
    require(h_ != nullptr, "curl");
    for (const char* h : {"Authorization: Bearer bench-access-key", "Accept: application/json",
                          "Content-Type: application/json", "Expect:"})
      headers_ = curl_slist_append(headers_, h);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_CAINFO, setup.pki.caCert.c_str());
    // As the program sets it: without it libcurl installs a SIGPIPE handler around every request.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, discard);
    send("PUT", base_ + "/certificate", "{\"certificate\":\"" + b64(certDer) + "\"}");
    for (int i = 0; i < 20; ++i) send("POST", base_ + path_, body_);  // warm up
  }
  ~RoundTrips() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  // Posts the same signature for the same document in each round, so the workspace must go on
  // accepting a repeat; a status of 300 or more throws out of send. The result is the mean over
  // the rounds, with no handshake in it as long as the connection is kept.
  double microsEach(int rounds) {
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) send("POST", base_ + path_, body_);
    return micros(Clock::now() - t0) / rounds;
  }

 private:
  // libcurl does not copy POSTFIELDS, so data must outlive curl_easy_perform. The string built in
  // the constructor's PUT call is a temporary, and it lasts until that call has returned.
  void send(const char* method, const std::string& url, const std::string& data) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    require(curl_easy_perform(h_) == CURLE_OK, "round trip");
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    require(status < 300, "round trip status " + std::to_string(status));
  }
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string base_, path_, body_;
};

KeyRun measureKey(const std::string& binary, const Setup& setup, const std::string& name, testpki::KeyType type,
                  bool quick) {
  KeyRun r{name, type};
  const auto key = testpki::makeKey(type);
  testpki::CertProfile profile;
  profile.subject = "CN=Bench Seal,O=Kestrel Ltd";
  profile.keyUsage = KU_NON_REPUDIATION;
  const auto cert = testpki::makeCert(key, profile);
  const std::string dir = setup.dir + "/" + name;
  fs::create_directories(dir);
  testpki::writeFile(dir + "/seal.pem", testpki::certPem(cert));
  testpki::writeKeyFile(dir + "/seal.key", testpki::keyPem(key, testpki::KeyForm::Pkcs8));

  // The bare signature and the bare round trip (a post of the same size to
  // the same kind of workspace), each measured before and after the pass, so
  // that a change in the machine's pace between them evens out.
  const std::string digest = unb64(workspace::randomDigest());
  const int signs = quick ? 200 : 1000;
  for (int i = 0; i < 20; ++i) sign(key.get(), digest);
  auto signing = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < signs; ++i) sign(key.get(), digest);
    return micros(Clock::now() - t0) / signs;
  };
  auto probeScenario = pending(0);
  const std::string probeId = workspace::uuidIds(1)[0];  // as long as the passes' ids
  const std::string probeDigest = workspace::randomDigest();
  probeScenario.pending.push_back({probeId, probeDigest});
  workspace::Workspace probe(probeScenario);
  probe.start(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey});
  RoundTrips trips(probe, setup, testpki::certDer(cert), "/requests/" + probeId,
                   "{\"signature\":\"" + b64(sign(key.get(), unb64(probeDigest))) + "\"}");
  const int rounds = quick ? 300 : 1000;
  posix::PosixFileSystem files;
  posix::OpenSslKeys backend;
  posix::PosixRandom random;
  auto own = fromFiles(dir + "/seal.pem", dir + "/seal.key", files, backend);
  require(own.has_value(), "the program's signer");
  const der::View digestBytes(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  auto ownSigning = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < signs; ++i) require(own->signer->Sign(random, digestBytes, Hash::Sha256).has_value(), "sign");
    return micros(Clock::now() - t0) / signs;
  };
  r.signUs = signing() / 2;
  r.programSignUs = ownSigning() / 2;
  r.roundTripUs = trips.microsEach(rounds) / 2;

  // The program's own pass over 2,000 pending documents. Its log line, not
  // the workspace, says when it is done: nothing else wakes during the pass.
  workspace::Workspace ws(pending(kDocuments));
  ws.start(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey});
  const auto spawned = Clock::now();
  const double cpu0 = selfCpuMs();
  auto p = startSigner(binary, setup, dir + "/home", ws, "1h");
  require(p->waitForOutput("msg=signed documents=" + std::to_string(kDocuments), 300s) && ws.waitAllSigned(5s),
          "the pass did not finish: " + ws.summary() + "\n" + p->out());
  const auto stat = procStat(p->pid());
  r.workspaceCpuUs = (selfCpuMs() - cpu0) * 1e3 / kDocuments;
  r.programCpuUs = stat.cpuMs * 1e3 / kDocuments;
  const auto rec = ws.record();
  p->signal(SIGINT);
  require(p->wait(10s) == 0, "velquor-signer did not end well:\n" + p->out() + p->err());
  require(rec.rejected == 0 && rec.accepted.size() == static_cast<std::size_t>(kDocuments), "not all accepted");
  r.signUs += signing() / 2;
  r.programSignUs += ownSigning() / 2;
  r.roundTripUs += trips.microsEach(rounds) / 2;
  r.passS = std::chrono::duration<double>(rec.lastAcceptedAt - rec.firstListAt).count();
  r.perDocUs = r.passS * 1e6 / kDocuments;
  r.connections = rec.connections;
  r.handshakes = rec.tlsHandshakes;
  r.peakMiB = static_cast<double>(stat.peakKb) / 1024;
  r.startupMs = std::chrono::duration<double, std::milli>(rec.firstRequestAt - spawned).count();
  return r;
}

// A backlog far past the list's 1 MiB: documents with UUID ids (36
// characters, as the workspace makes them), all pending at once, signed a
// cut list at a time with the P-256 seal measureKey made. The time from the
// first list to the last signature, and the peak memory, beside the plain
// pass's.
struct BacklogRun {
  int documents = 0, lists = 0;
  double drainS = 0, peakMiB = 0;
  double programCpuUs = 0, workspaceCpuUs = 0;  // per document
};

BacklogRun measureBacklog(const std::string& binary, const Setup& setup, bool quick) {
  BacklogRun r;
  r.documents = quick ? 20'000 : 100'000;
  auto scenario = pending(0);
  for (const auto& id : workspace::uuidIds(r.documents)) scenario.pending.push_back({id, workspace::randomDigest()});
  workspace::Workspace ws(scenario);
  ws.start(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey});
  const double cpu0 = selfCpuMs();
  auto p = startSigner(binary, setup, setup.dir + "/P-256/backlog-home", ws, "1h");
  const auto all = static_cast<std::size_t>(r.documents);
  // Looked at every 50 ms rather than woken at every post: a waiter woken
  // 100,000 times takes the workspace's lock and a core from the drain it
  // measures. The workspace stamps the last post itself.
  const auto drained = [&](const workspace::Record& rec) { return rec.accepted.size() >= all; };
  for (const auto until = Clock::now() + 900s; !ws.waitFor(0ms, drained);) {
    require(Clock::now() < until, "the backlog did not drain: " + ws.summary() + "\n" + p->out());
    std::this_thread::sleep_for(50ms);
  }
  const auto stat = procStat(p->pid());
  r.workspaceCpuUs = (selfCpuMs() - cpu0) * 1e3 / r.documents;
  r.programCpuUs = stat.cpuMs * 1e3 / r.documents;
  const auto rec = ws.record();
  p->signal(SIGINT);
  require(p->wait(10s) == 0, "velquor-signer did not end well:\n" + p->out() + p->err());
  require(rec.rejected == 0 && rec.accepted.size() == all, "not all accepted once");
  r.drainS = std::chrono::duration<double>(rec.lastAcceptedAt - rec.firstListAt).count();
  r.peakMiB = static_cast<double>(stat.peakKb) / 1024;
  r.lists = rec.lists;
  return r;
}

// The backlog beside plain passes, in turns (the first beside the P-256
// pass already made), so that the machine's pace, which moves by tens of
// per cent over a minute here, changes both alike. The row gives the median
// of the paired ratios; memory and time are the median turn's.
struct BacklogTurn {
  BacklogRun run;
  KeyRun plain;
  double ratio = 0;  // the drain's rate over the plain pass's
};
struct BacklogRow {
  BacklogTurn median;
  std::vector<double> ratios;  // each turn's, in turn
};

BacklogRow measureBacklogTurns(const std::string& binary, const Setup& setup, const KeyRun& firstPlain, int turns,
                               bool quick) {
  std::vector<BacklogTurn> all;
  BacklogRow row;
  for (int i = 0; i < turns; ++i) {
    BacklogTurn t{{}, i == 0 ? firstPlain : measureKey(binary, setup, "P-256", testpki::KeyType::P256, true)};
    t.run = measureBacklog(binary, setup, quick);
    t.ratio = t.run.documents / t.run.drainS / (kDocuments / t.plain.passS);
    row.ratios.push_back(t.ratio);
    all.push_back(std::move(t));
  }
  std::sort(all.begin(), all.end(), [](const BacklogTurn& a, const BacklogTurn& b) { return a.ratio < b.ratio; });
  row.median = all[all.size() / 2];
  return row;
}

void printBacklog(const BacklogRow& row) {
  const BacklogRun& b = row.median.run;
  const KeyRun& plain = row.median.plain;
  std::printf("backlog of %d documents with UUID ids, all pending at once, P-256, HTTPS\n", b.documents);
  std::printf("  time to drain (s)                          %12.2f\n", b.drainS);
  std::printf("  documents per second / the plain pass's    %12.0f / %.0f (%.2f, goal >= 0.9)\n",
              b.documents / b.drainS, kDocuments / plain.passS, row.median.ratio);
  std::string each;
  for (const double r : row.ratios) each += (each.empty() ? "" : ", ") + std::to_string(r).substr(0, 5);
  std::printf("  paired ratios, in turns (median above)     %12s\n", each.c_str());
  std::printf("  peak resident memory (MiB) / the plain pass's %9.1f / %.1f (goal: within 2 MiB more)\n", b.peakMiB,
              plain.peakMiB);
  std::printf("  CPU per document, the program (us)         %12.1f / %.1f\n", b.programCpuUs, plain.programCpuUs);
  std::printf("  CPU per document, the test workspace (us)  %12.1f / %.1f\n", b.workspaceCpuUs, plain.workspaceCpuUs);
  std::printf("  lists read                                 %12d\n", b.lists);
}

// The program and the minimal libcurl client (bench/minimal_client), each a
// fresh process making one pass over the same number of new documents in one
// workspace, taken in turns, so that the machine's pace changes both alike.
// Client CPU is the whole process's, start-up included, read from /proc when
// the pass is done; time per document runs from the pass's list to its last
// verified signature.
struct PairedRun {
  std::string name;
  int pairs = 0, documents = 0;
  // Entry k of each vector comes from turn k, and ratios relies on that pairing, so the vectors
  // must be filled in step and left unsorted.
  std::vector<double> programCpuUs, minimalCpuUs, programDocUs, minimalDocUs;  // per document
};

// Takes a copy because it sorts, and the caller's order still carries the pairing. {3, 1, 2} gives
// 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Divides turn by turn, so a slow spell that hit both clients of a turn cancels out before the
// median is taken. Program {100, 220} over minimal {100, 200} gives 1.0 and 1.1. Entries past the
// shorter vector are dropped.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// One workspace serves all the turns, so its record keeps growing. Each pass is therefore judged
// by what it adds to the count taken just before its client starts, and by the latest list, not
// the first.
PairedRun measurePaired(const std::string& binary, const Setup& setup, const std::string& name, int pairs,
                        int documents) {
  PairedRun r;
  r.name = name;
  r.pairs = pairs;
  r.documents = documents;
  const std::string dir = setup.dir + "/" + name;  // the seal measureKey made
  workspace::Workspace ws(pending(0));
  ws.start(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey});
  // Goes into the ids to keep them unique within the one workspace. Eight pairs use the batches 0
  // to 15, so the last pass has ids such as "pair-15-0".
  int batch = 0;
  auto addBatch = [&] {
    for (int i = 0; i < documents; ++i)
      ws.addPending({"pair-" + std::to_string(batch) + "-" + std::to_string(i), workspace::randomDigest()});
    ++batch;
  };
  // Waits until the accepted count has grown by exactly one batch: with 4,000 before and 2,000
  // documents it wants 6,000. The time runs from lastListAt, because firstListAt belongs to the
  // first pass this workspace ever served.
  auto passTime = [&](std::size_t acceptedBefore) {
    require(ws.waitFor(60s,
                       [&](const workspace::Record& rec) {
                         return rec.accepted.size() == acceptedBefore + static_cast<std::size_t>(documents);
                       }),
            "the paired pass did not finish: " + ws.summary());
    const auto rec = ws.record();
    require(rec.rejected == 0, "a paired pass's signature did not verify");
    return micros(rec.lastAcceptedAt - rec.lastListAt) / documents;
  };
  for (int k = 0; k < pairs; ++k) {
    addBatch();
    // Read after the batch is added but before the client starts, so that none of this pass's
    // signatures is already in the number.
    auto before = ws.record().accepted.size();
    auto p = startSigner(binary, setup, dir + "/paired-home", ws, "1h");
    require(p->waitForOutput("msg=signed documents=" + std::to_string(documents), 300s),
            "the program's paired pass did not finish:\n" + p->out());
    r.programDocUs.push_back(passTime(before));
    // The whole process's CPU time spread over the documents: 800 ms over 2,000 of them is 400 us
    // each. It has to be read before the signal below ends the process.
    r.programCpuUs.push_back(procStat(p->pid()).cpuMs * 1000 / documents);
    p->signal(SIGINT);
    require(p->wait(10s) == 0, "velquor-signer did not end well:\n" + p->out() + p->err());

    addBatch();
    before = ws.record().accepted.size();
    // The arguments follow the order minimal_client expects: base URL, access key, CA file,
    // certificate, key. The open pipe on its input holds it alive after its last line; at end of
    // input it would leave, and its CPU time could no longer be read.
    e2e::Process c({VELQUOR_MINIMAL_CLIENT, "https://localhost:" + std::to_string(ws.port()), "bench-access-key",
                    setup.pki.caCert, dir + "/seal.pem", dir + "/seal.key"},
                   {}, "", dir, e2e::Input::OpenPipe);
    require(c.waitForOutput("done documents=" + std::to_string(documents), 300s),
            "the minimal client's pass did not finish:\n" + c.out() + c.err());
    r.minimalDocUs.push_back(passTime(before));
    r.minimalCpuUs.push_back(procStat(c.pid()).cpuMs * 1000 / documents);
    // The client now reads end of file, leaves its waiting loop and returns 0.
    c.closeInput();
    require(c.wait(10s) == 0, "the minimal client did not end well:\n" + c.err());
  }
  return r;
}

struct IdleRun {
  int turns = 0;
  double cpuPerTurnUs = 0;
  double wakeupsPerTurn = 0;
  // The start and end values are taken at the two measuring points, so growth between them comes
  // from the turns. The peak, like the connection counts below, covers the whole run from the
  // program's start.
  long rssStartKb = 0, rssEndKb = 0, peakKb = 0;
  int connections = 0, handshakes = 0;
};

// Idle turns: nothing pending. CPU and wake-ups are counted between two
// points well after start-up, so they hold the turns alone.
IdleRun measureIdle(const std::string& binary, const Setup& setup, const std::string& every, int warmTurns, int turns,
                    std::chrono::seconds limit) {
  IdleRun r;
  workspace::Workspace ws(pending(0));
  ws.start(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey});
  // The interval also names the home directory, so the two idle runs do not share one: "idle-10ms"
  // for the fast run and plain "idle-" for the default interval.
  auto p = startSigner(binary, setup, setup.dir + "/P-256/idle-" + every, ws, every);
  // A turn is counted by the list it reads. n counts from the program's start, and the limit
  // applies to each wait separately.
  auto listed = [&](int n) { return ws.waitFor(limit, [n](const workspace::Record& rec) { return rec.lists >= n; }); };
  require(listed(warmTurns), "idle: no turns");
  const auto a = procStat(p->pid());
  // The count is read just after the CPU snapshot, and the same order is kept at the far end, so
  // the small gap between the two readings is alike on both sides.
  const int startLists = ws.record().lists;
  require(listed(warmTurns + turns), "idle: turns stopped");
  const auto b = procStat(p->pid());
  const auto rec = ws.record();
  p->signal(SIGINT);
  require(p->wait(10s) == 0, "velquor-signer did not end well:\n" + p->out() + p->err());
  // Divides by the turns that really took place. At a 10 ms interval a few more may pass before
  // the second snapshot, and dividing by the number asked for would overstate the cost of each.
  r.turns = rec.lists - startLists;
  r.cpuPerTurnUs = (b.cpuMs - a.cpuMs) * 1000 / r.turns;
  r.wakeupsPerTurn = static_cast<double>(b.wakeups - a.wakeups) / r.turns;
  r.rssStartKb = a.rssKb;
  r.rssEndKb = b.rssKb;
  r.peakKb = b.peakKb;
  r.connections = rec.connections;
  r.handshakes = rec.tlsHandshakes;
  return r;
}

// Reading 16 MiB key files made to be slow: lines that each open a block and
// never end it, the same with a colon in every line (a header run), and one
// END after them all.
struct PemRun {
  // Points at a string literal from measurePem's table, so it stays valid after that table is
  // gone.
  const char* name;
  double ms;
};

std::vector<PemRun> measurePem() {
  const std::size_t size = 16u << 20;
  // Appends whole lines until the size is reached, so the text can run over by less than one line;
  // the reserve leaves room for that. The 18-byte "BEGIN X" line fits 932,068 times and makes
  // 16,777,224 bytes, 8 more than 16 MiB.
  auto fill = [&](const std::string& line) {
    std::string t;
    t.reserve(size + line.size());
    while (t.size() < size) t += line;
    return t;
  };
  std::string distinct;
  // The number gives each line a label of its own, so a reader cannot reuse what it learned about
  // one label for the next.
  for (int i = 0; distinct.size() < size; ++i) distinct += "-----BEGIN L" + std::to_string(i) + "-----\n";
  const std::pair<const char*, std::string> files[] = {
      {"unended BEGIN lines, one label", fill("-----BEGIN X-----\n")},
      {"unended BEGIN lines, every label new", distinct},
      {"BEGIN lines with a colon (headers)", fill("-----BEGIN a:b-----\n")},
      {"BEGIN lines, one END at the very end", fill("-----BEGIN X-----\n") + "-----END X-----\n"},
  };
  std::vector<PemRun> out;
  for (const auto& [name, text] : files) {
    // The texts are complete before the clock starts, so the figure is that of the search alone.
    // Its result is dropped, as only the time it takes is of interest here.
    const auto t0 = Clock::now();
    (void)pem::firstBlock(text);
    out.push_back({name, micros(Clock::now() - t0) / 1000});
  }
  return out;
}

// What both token figures share: the bare calls on a logged-in session.
const std::string kSha256DigestInfo("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);

// The search asks for one handle at most, so found is 0 or 1 and the first match is taken; the
// template has to be narrow enough to single out the key. A search that fails leaves found at 0
// and ends in the same error. C_FindObjectsFinal closes the search, since a session can have just
// one open.
CK_OBJECT_HANDLE findOne(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG n,
                         const std::string& what) {
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  f->C_FindObjectsInit(s, tmpl, n);
  f->C_FindObjects(s, &key, 1, &found);
  f->C_FindObjectsFinal(s);
  require(found == 1, what);
  return key;
}

// A C_Sign that succeeds also ends the operation, so each signature needs its own C_SignInit. len
// is set afresh each time because C_Sign reads it as the room available and writes back the length
// used. 512 bytes hold an RSA signature of up to 4096 bits.
void bareSign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_MECHANISM& mech, CK_OBJECT_HANDLE key,
              const std::string& data) {
  unsigned char sig[512];
  CK_ULONG len = sizeof sig;
  require(f->C_SignInit(s, &mech, key) == CKR_OK, "C_SignInit");
  require(f->C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), sig, &len) == CKR_OK, "C_Sign");
}

// The mean time of one call of each (us), taken in turns, twice each, so
// that drift evens out.
template <class Bare, class Program>
std::pair<double, double> inTurns(Bare& bare, Program& program, int calls) {
  auto timed = [calls](auto& op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) op();
    return micros(Clock::now() - t0) / calls;
  };
  // The order bare, program, program, bare cancels a steady drift. If each round is 1 us slower
  // than the one before, bare takes 10 and 13, the program 11 and 12, and both average 11.5.
  const double b1 = timed(bare), p1 = timed(program), p2 = timed(program), b2 = timed(bare);
  return {(b1 + b2) / 2, (p1 + p2) / 2};
}

// A signature on a SoftHSM2 token: the bare C_SignInit and C_Sign on a
// logged-in session beside the program's store key (the same token, the same
// module), which finds its key once and then costs one sign operation.
struct TokenRun {
  const char* name;
  double bareUs, programUs;
};

// Both sides run in this process against one token: the bare calls through a function table
// fetched here, the program's through its Pkcs11Store. The results come back in the order of
// kinds, and main prints them by that index.
std::vector<TokenRun> measureToken(const Setup& setup, bool quick) {
  velquor::testing::SoftHsm hsm(setup.dir + "/hsm");
  const std::string pin = "bench-pin";
  hsm.addToken("Bench", pin);
  const std::pair<const char*, testpki::KeyType> kinds[] = {{"RSA-2048", testpki::KeyType::Rsa2048},
                                                            {"P-256", testpki::KeyType::P256}};
  for (const auto& [name, type] : kinds) {
    const auto key = testpki::makeKey(type);
    testpki::CertProfile p;
    p.subject = std::string("CN=Bench ") + name;
    // The name doubles as the object's id, which is how the bare side finds the right private key
    // further down.
    hsm.add("Bench", pin, key, testpki::certDer(testpki::makeCert(key, p)), {.id = name});
  }
  void* lib = ::dlopen(velquor::testing::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  CK_FUNCTION_LIST_PTR f = nullptr;
  // This is the one symbol looked up by name; the other PKCS#11 calls go through the table it
  // fills in.
  reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"))(&f);
  CK_SLOT_ID slots[8];
  // Goes in as the room in slots and comes back as the number of slots found.
  CK_ULONG n = 8;
  f->C_GetSlotList(CK_TRUE, slots, &n);
  CK_SESSION_HANDLE s = 0;
  require(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK, "C_OpenSession");
  require(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()) == CKR_OK, "C_Login");

  const int signs = quick ? 200 : 1000;
  const std::string digest = unb64(workspace::randomDigest());
  const der::View digestBytes(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  std::vector<TokenRun> out;
  for (const auto& [name, type] : kinds) {
    const bool rsa = type == testpki::KeyType::Rsa2048;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::string id = name;
    // The token holds two private keys, so the class alone would not single one out; the id picks
    // the key of this round.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
    const CK_OBJECT_HANDLE key = findOne(f, s, tmpl, 2, "the bench key");
    // CKM_RSA_PKCS signs the DigestInfo the program builds; ECDSA the digest.
    const std::string data = rsa ? kSha256DigestInfo + digest : digest;
    // C_Sign with CKM_RSA_PKCS adds the padding but no hash identifier, so the RSA input is 19 +
    // 32 = 51 bytes, while CKM_ECDSA takes the bare 32-byte digest. Without the prefix the RSA
    // signature would not verify as a SHA-256 one.
    CK_MECHANISM mech{rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    auto bare = [&] { bareSign(f, s, mech, key, data); };

    velquor::testing::FakeConsole console;  // a user who types the PIN once
    console.input = pin + "\n";
    LineReader input(console);
    posix::Pkcs11Store store(velquor::testing::kSoftHsmModule, console, input);
    posix::PosixClock clock;
    // Choosing the key, with its walk through the store, happens before the clock starts, so the
    // program's figure is that of signing alone.
    auto chosen = keys::fromStore(std::string("Bench ") + name, store, clock);
    require(chosen.has_value(), "the store key");
    posix::PosixRandom random;
    auto program = [&] { require(chosen->signer->Sign(random, digestBytes, Hash::Sha256).has_value(), "sign"); };

    // Twenty calls of each outside the clock, so that whatever the first use sets up, on either
    // side, is not spread over the measured signatures.
    for (int i = 0; i < 20; ++i) bare(), program();
    const auto [bareUs, programUs] = inTurns(bare, program, signs);
    out.push_back({name, bareUs, programUs});
  }
  f->C_CloseSession(s);
  return out;
}

// Start-up with many certificates on one token: the real binary, through
// the counting test module, from its start to its first line.
struct ManyRun {
  int certificates;
  double firstLineMs;
  // Calls to C_FindObjectsInit and C_GetAttributeValue over the program's whole run. Unlike the
  // time they do not depend on the machine, and they show whether the store is read once or again
  // for each certificate.
  int finds, attributeReads;
};

ManyRun measureManyCertificates(const Setup& setup, const std::string& binary) {
  constexpr int kCertificates = 200;
  velquor::testing::SoftHsm hsm(setup.dir + "/many");
  hsm.addToken("Many", "bench-pin");
  const auto key = testpki::makeKey(testpki::KeyType::P256);
  // All the certificates belong to one key and differ in subject and id, "many-0" to "many-199",
  // so each is an object of its own on the token.
  for (int i = 0; i < kCertificates; ++i) {
    testpki::CertProfile p;
    p.subject = "CN=Many Seal " + std::to_string(i);
    hsm.add("Many", "bench-pin", key, testpki::certDer(testpki::makeCert(key, p)), {.id = "many-" + std::to_string(i)});
  }
  const std::string log = setup.dir + "/many-calls";
  // The program is pointed at the test module, which writes the name of each call as a line of the
  // log; the counts below are read from there.
  std::map<std::string, std::string> env{{"HOME", setup.dir},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SOFTHSM2_CONF", hsm.conf()},
                                         {"VELQUOR_SIGNER_PKCS11_MODULE", VELQUOR_TEST_PKCS11_SHIM},
                                         {"VELQUOR_TEST_PKCS11_LOG", log}};
  const auto t0 = Clock::now();
  // The clock stops at the first line of output, so no workspace is started for this run. The
  // certificate asked for is one from the middle of the 200, not the first or the last.
  e2e::Process p({binary, "-server", "http://127.0.0.1:9", "-token", "bench", "-cert", "Many Seal 137"}, env, "",
                 setup.dir);
  // Any line ends the wait. That it is the right one, naming the chosen certificate, is checked
  // after the time has been taken.
  require(p.waitForOutput("\n", 120s), "the first line with 200 certificates");
  const double ms = micros(Clock::now() - t0) / 1000;
  require(p.out().find("msg=\"signing with\" certificate=\"CN=Many Seal 137\"") != std::string::npos,
          "the chosen certificate: " + p.out());
  p.signal(SIGINT);
  p.wait(10s);
  std::ifstream f(log);
  int finds = 0, reads = 0;
  // The comparisons count as 0 or 1, so each line adds to at most one of the two counters. The log
  // is read after the program has been stopped and waited for.
  for (std::string l; std::getline(f, l);) finds += l == "C_FindObjectsInit", reads += l == "C_GetAttributeValue";
  return {kCertificates, ms, finds, reads};
}

// A service waiting for a certificate that the token present does not show
// (a -cert that matches none, an expired seal, the wrong card): every turn
// walks the store, for as long as it waits. The sessions and the resident
// memory over the walks (three object searches each).
struct WaitRun {
  int walks = 0;
  // opened and closed are there to be compared, as a gap that grows with the walks would mean
  // sessions left open. starts tells whether the module is loaded once or again for each walk.
  int opened = 0, closed = 0, starts = 0;
  long rssEarlyKb = 0, rssLateKb = 0;
};

WaitRun measureWaiting(const Setup& setup, const std::string& binary, bool quick) {
  velquor::testing::SoftHsm hsm(setup.dir + "/waiting");
  hsm.addToken("Waiting", "bench-pin");
  const auto key = testpki::makeKey(testpki::KeyType::P256);
  testpki::CertProfile profile;
  profile.subject = "CN=Waiting Seal";
  hsm.add("Waiting", "bench-pin", key, testpki::certDer(testpki::makeCert(key, profile)), {.id = "waiting"});
  const std::string log = setup.dir + "/waiting-calls";
  // Has to exist before the program starts, because its path goes into the environment.
  // NOTIFY_SOCKET is the variable systemd gives a service, so the program waits here as it would
  // under a service manager.
  e2e::NotifySocket manager(setup.dir + "/waiting-notify");
  std::map<std::string, std::string> env{{"HOME", setup.dir},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SOFTHSM2_CONF", hsm.conf()},
                                         {"NOTIFY_SOCKET", manager.path()},
                                         {"VELQUOR_SIGNER_PKCS11_MODULE", VELQUOR_TEST_PKCS11_SHIM},
                                         {"VELQUOR_TEST_PKCS11_LOG", log}};
  e2e::Process p(
      {binary, "-server", "http://127.0.0.1:9", "-token", "bench", "-cert", "no such seal", "-every", "10ms"}, env, "",
      setup.dir);
  // Reads the log from the start on each call and counts the lines that match in full, so it may
  // be used while the program is still writing.
  const auto count = [&](std::string_view call) {
    std::ifstream f(log);
    int n = 0;
    for (std::string l; std::getline(f, l);) n += l == call;
    return n;
  };
  // A walk makes three object searches, so 20 walks are reached at 60 C_FindObjectsInit lines and
  // 1,020 at 3,060. It looks every 50 ms and gives up after 300 seconds with the program's output
  // in the error.
  const auto walked = [&](int walks) {
    for (auto until = Clock::now() + 300s; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (count("C_FindObjectsInit") >= 3 * walks) return;
    throw std::runtime_error("waiting: the walks stopped:\n" + p.out() + p.err());
  };
  WaitRun r;
  // The first 20 walks let the memory settle. The two readings then lie 1,000 walks apart, or 200
  // in a quick run, so even a small loss in each walk adds up to something visible.
  const int early = 20, late = quick ? 220 : 1020;
  walked(early);
  r.rssEarlyKb = procStat(p.pid()).rssKb;
  walked(late);
  r.rssLateKb = procStat(p.pid()).rssKb;
  p.signal(SIGTERM);
  p.wait(10s);
  // Counted after the program has ended, so the log is complete. The whole-number division drops a
  // last walk that the signal cut short.
  r.walks = count("C_FindObjectsInit") / 3;
  r.opened = count("C_OpenSession");
  r.closed = count("C_CloseSession");
  r.starts = count("C_Initialize");
  return r;
}

// One signature on the emulated smart card: the bare C_SignInit and C_Sign
// on a logged-in OpenSC session beside the program's store key on the same
// card and module.
struct CardRun {
  double bareMs, programMs;
};

// Has the shape of measureToken, but for one RSA key behind OpenSC's module, and in milliseconds.
// The module is loaded, initialised and logged in by the bare side first, and the program's store
// then works in that same state.
CardRun measureCard(const Setup& setup, bool quick) {
  const std::string pin = "24681357";
  velquor::testing::SmartCard card(setup.dir + "/card", pin, "CN=Bench Card Seal");
  // The module is loaded into this very process, so the card's settings must be in its own
  // environment, and before the module starts.
  for (const auto& [k, v] : card.env()) ::setenv(k.c_str(), v.c_str(), 1);
  constexpr const char* kOpenSc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  void* lib = ::dlopen(kOpenSc, RTLD_NOW | RTLD_LOCAL);
  require(lib != nullptr, "OpenSC's module");
  CK_FUNCTION_LIST_PTR f = nullptr;
  reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"))(&f);
  require(f->C_Initialize(nullptr) == CKR_OK, "C_Initialize");
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  // Unlike the token of measureToken, the card may fail to show up, so an empty slot list is
  // caught here before slots[0] is used.
  require(f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK && n >= 1, "the card's slot");
  CK_SESSION_HANDLE s = 0;
  require(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK, "C_OpenSession");
  require(f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()) == CKR_OK, "C_Login");
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The class alone is enough for this search: findOne takes the first private key the card shows.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  const CK_OBJECT_HANDLE key = findOne(f, s, tmpl, 1, "the card's key");
  const std::string digest = unb64(workspace::randomDigest());
  const std::string data = kSha256DigestInfo + digest;
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  auto bare = [&] { bareSign(f, s, mech, key, data); };
  // The same module in the same process: the login is the application's,
  // so the store key signs without a prompt.
  velquor::testing::FakeConsole console;
  LineReader input(console);
  posix::Pkcs11Store store(kOpenSc, console, input);
  posix::PosixClock clock;
  auto chosen = keys::fromStore("Bench Card Seal", store, clock);
  require(chosen.has_value(), "the card's store key");
  posix::PosixRandom random;
  const der::View digestBytes(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
  auto program = [&] { require(chosen->signer->Sign(random, digestBytes, Hash::Sha256).has_value(), "sign"); };
  // A single call of each is left out of the clock, not twenty as for the software token.
  bare(), program();
  // inTurns runs each side twice, so 40 calls make 80 signatures of each kind, and 10 make 20 in a
  // quick run.
  const auto [bareUs, programUs] = inTurns(bare, program, quick ? 10 : 40);
  f->C_CloseSession(s);
  return {bareUs / 1000, programUs / 1000};
}

// One pass over plain http to this machine, the same for the native program
// and the Windows one under Wine (VELQUOR_WINE_SIGNER, a prefix of its own):
// the time per document from the first list to the last signature, and the
// connections it took. The Windows one also against a workspace that leaves
// its ACKs to the kernel's delayed-ACK timer.
struct HttpPass {
  double ms = 0;
  int connections = 0;
};
// The Windows program and the minimal WinHTTP client (bench/minimal_winhttp:
// one kept connection, or one per request) in turns under one Wine, over
// plain http to one workspace. CPU is the Wine process's utime and stime,
// which keep what exited threads used, and wineserver's share apart.
struct WineForm {
  std::vector<double> docUs, cpuUs, serverUs;  // per document, a pass each
  std::vector<double> passCpuUs;               // per document, from the pass's list on
  std::vector<double> startCpuMs;              // until the pass's list: start-up and registration
  std::vector<int> connections;                // per pass
};
struct WinePaired {
  std::string skipped;
  std::string scheme;
  int pairs = 0, documents = 0;
  WineForm program, kept, fresh;
};
struct WineRun {
  std::string skipped;  // why there is no Wine figure
  int documents = 0;
  HttpPass native, wine, wineDelayedAck;
  std::vector<WinePaired> paired;  // plain http, then https
};

// A process's CPU, exited threads included (/proc/PID/stat utime + stime).
double processCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The server of this prefix, among any other Wine running here.
std::optional<pid_t> wineserverPid(const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!(comm >> name) || !name.starts_with("wineserver")) continue;  // wineserver64 on Debian
    std::ifstream environ(entry.path() / "environ");
    for (std::string var; std::getline(environ, var, '\0');)
      if (var == "WINEPREFIX=" + prefix) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return std::nullopt;
}

// The seal as the minimal client reads it: the certificate's DER and the
// key as a BCRYPT_ECCPRIVATE_BLOB (magic, length, X, Y, d).
void writeWinSeal(const std::string& dir) {
  const auto pemText = velquor::testing::slurp(dir + "/seal.pem");
  const auto block = pem::firstBlock(pemText);
  require(block.has_value(), "no seal certificate");
  testpki::writeFile(dir + "/seal.der", std::string(block->bytes.begin(), block->bytes.end()));
  FILE* f = std::fopen((dir + "/seal.key").c_str(), "r");
  require(f != nullptr, "no seal key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  require(key != nullptr, "the seal key does not read");
  unsigned char point[65];
  std::size_t pointLen = 0;
  BIGNUM* d = nullptr;
  require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) == 1 &&
              pointLen == 65 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1,
          "not a P-256 key");
  unsigned char scalar[32];
  BN_bn2binpad(d, scalar, 32);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  std::string blob("ECS2\x20\0\0\0", 8);  // BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32
  blob.append(reinterpret_cast<const char*>(point + 1), 64);
  blob.append(reinterpret_cast<const char*>(scalar), 32);
  testpki::writeKeyFile(dir + "/seal.blob", blob);
}

// tls: over https, the test CA trusted in the prefix.
WinePaired winePaired(const std::string& exe, const std::string& client, const std::string& sealDir,
                      const std::map<std::string, std::string>& env, const std::string& home, int pairs, int documents,
                      const std::optional<workspace::Tls>& tls) {
  WinePaired r;
  r.scheme = tls ? "https" : "plain http";
  r.pairs = pairs;
  r.documents = documents;
  writeWinSeal(sealDir);
  workspace::Workspace ws(pending(0));
  ws.start(tls);
  fs::create_directories(home);
  const std::string base = (tls ? "https" : "http") + std::string("://localhost:") + std::to_string(ws.port());
  const auto server = wineserverPid(env.at("WINEPREFIX"));
  int batch = 0;
  const auto pass = [&](WineForm& form, const std::vector<std::string>& args, const std::string& done, bool program) {
    for (int i = 0; i < documents; ++i)
      ws.addPending({"wine-" + std::to_string(batch) + "-" + std::to_string(i), workspace::randomDigest()});
    ++batch;
    const auto before = ws.record();
    const double serverBefore = server ? processCpuMs(*server) : 0;
    e2e::Process p(args, env, "", home, e2e::Input::OpenPipe);
    // Woken at each request only until the list comes.
    require(ws.waitFor(120s, [&](const workspace::Record& rec) { return rec.lists > before.lists; }),
            "a Wine pass never listed: " + ws.summary() + "\n" + p.out() + p.err());
    const double atList = processCpuMs(p.pid());
    require(p.waitForOutput(done, 300s) &&
                ws.waitFor(60s,
                           [&](const workspace::Record& rec) {
                             return rec.accepted.size() == before.accepted.size() + static_cast<std::size_t>(documents);
                           }),
            "a Wine pass did not finish: " + ws.summary() + "\n" + p.out() + p.err());
    const auto rec = ws.record();
    form.docUs.push_back(micros(rec.lastAcceptedAt - rec.lastListAt) / documents);
    const double cpuMs = processCpuMs(p.pid());
    form.cpuUs.push_back(cpuMs * 1000 / documents);
    form.passCpuUs.push_back((cpuMs - atList) * 1000 / documents);
    form.startCpuMs.push_back(atList);
    form.serverUs.push_back(server ? (processCpuMs(*server) - serverBefore) * 1000 / documents : 0);
    form.connections.push_back(rec.connections - before.connections);
    // Measured: the program is not asked to end (Wine turns a signal into
    // a console event from inside its handler, which can deadlock).
    if (program)
      p.signal(SIGKILL);
    else
      p.closeInput();
    p.wait(20s);
  };
  const std::string z = "Z:";
  for (int k = 0; k < pairs; ++k) {
    pass(r.program,
         {"/usr/bin/wine", exe, "-server", base, "-token", "bench-access-key", "-cert-file", z + sealDir + "/seal.pem",
          "-key-file", z + sealDir + "/seal.key", "-every", "1h"},
         "msg=signed documents=" + std::to_string(documents), true);
    for (auto* form : {&r.kept, &r.fresh})
      pass(*form,
           {"/usr/bin/wine", client, form == &r.kept ? "keep" : "fresh", base, "bench-access-key",
            z + sealDir + "/seal.der", z + sealDir + "/seal.blob"},
           "done documents=" + std::to_string(documents), false);
  }
  return r;
}

// An empty runAs starts the binary directly; otherwise it names the launcher put in front of it.
// The rest of the arguments are built the same way for both, so that the launcher and the platform
// are what differs between the figures.
HttpPass httpPass(const std::vector<std::string>& runAs, const std::string& binary, const std::string& sealDir,
                  const std::map<std::string, std::string>& env, int documents, const std::string& home,
                  bool ackAtOnce = true) {
  auto scenario = pending(documents);
  scenario.ackAtOnce = ackAtOnce;
  workspace::Workspace ws(scenario);
  ws.start();
  fs::create_directories(home);
  // Wine shows the root of the Linux file system as drive Z:, so the prefix makes an absolute path
  // name the same file for the Windows program.
  const std::string z = runAs.empty() ? "" : "Z:";
  std::vector<std::string> args = runAs;
  args.insert(args.end(),
              {binary, "-server", "http://localhost:" + std::to_string(ws.port()), "-token", "bench-access-key",
               "-cert-file", z + sealDir + "/seal.pem", "-key-file", z + sealDir + "/seal.key", "-every", "1h"});
  e2e::Process p(args, env, "", home);
  // Waits for the log line first and then for the workspace, as measureKey does. The limit is
  // longer here, since a pass under Wine includes starting it.
  require(p.waitForOutput("msg=signed documents=" + std::to_string(documents), 600s) && ws.waitAllSigned(5s),
          "the http pass did not finish: " + ws.summary() + "\n" + p.out());
  p.signal(SIGINT);
  p.wait(20s);
  const auto rec = ws.record();
  return {std::chrono::duration<double, std::milli>(rec.lastAcceptedAt - rec.firstListAt).count() / documents,
          rec.connections};
}

WineRun measureWine(const Setup& setup, const std::string& native, bool quick) {
  WineRun r;
  const char* exe = std::getenv("VELQUOR_WINE_SIGNER");
  if (!exe || !fs::exists(exe) || !fs::exists("/usr/bin/wine")) {
    r.skipped = "no Windows build given (VELQUOR_WINE_SIGNER=build-mingw/velquor-signer.exe)";
    return r;
  }
  r.documents = quick ? 50 : 200;
  const std::string sealDir = setup.dir + "/P-256";
  r.native = httpPass({}, native, sealDir, {{"HOME", setup.dir + "/http-home"}, {"TZ", "UTC"}}, r.documents,
                      setup.dir + "/http-home");
  const std::map<std::string, std::string> wine{
      {"WINEPREFIX", setup.dir + "/wine"}, {"WINEDEBUG", "-all"}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  fs::create_directories(setup.dir + "/wine");
  // The server and the services wineboot starts live on in the background,
  // holding these processes' output open until the server is stopped below.
  e2e::Process server({"/usr/bin/wineserver", "-p"}, wine, "", setup.dir);
  server.wait(30s);
  std::optional<e2e::Process> boot;
  // Wine's own trouble costs the row, not the whole benchmark.
  try {
    boot.emplace(std::vector<std::string>{"/usr/bin/wineboot", "-i"}, wine, "", setup.dir);
    require(boot->wait(180s) == 0, "wineboot did not finish");
    const std::string windowsExe = fs::absolute(exe).string();
    r.wine = httpPass({"/usr/bin/wine"}, windowsExe, sealDir, wine, r.documents, setup.dir + "/wine-home");
    r.wineDelayedAck =
        httpPass({"/usr/bin/wine"}, windowsExe, sealDir, wine, r.documents, setup.dir + "/wine-home-2", false);
    const auto built = fs::path(windowsExe).parent_path();
    const std::string client = (built / "minimal_winhttp.exe").string(),
                      prepare = (built / "wine_prepare.exe").string();
    for (const bool https : {false, true}) {
      if (!fs::exists(client) || (https && !fs::exists(prepare))) {
        WinePaired none;
        none.skipped = "no " + (fs::exists(client) ? prepare : client);
        r.paired.push_back(none);
        continue;
      }
      if (https) {
        e2e::Process trust({"/usr/bin/wine", prepare, "root", "Z:" + setup.pki.caCert}, wine, "", setup.dir);
        require(trust.wait(60s) == 0, "the test CA could not be trusted in the prefix");
      }
      // Enough documents that the CPU, counted in ticks of 10 ms, reads to a
      // few per cent.
      r.paired.push_back(
          winePaired(windowsExe, client, sealDir, wine, setup.dir + "/wine-home-3", quick ? 3 : 8, quick ? 300 : 500,
                     https ? std::optional(workspace::Tls{setup.pki.serverCert, setup.pki.serverKey}) : std::nullopt));
    }
  } catch (const std::exception& e) {
    r.skipped = e.what();
  }
  e2e::Process({"/usr/bin/wineserver", "-k"}, wine, "", setup.dir).wait(30s);
  return r;
}

std::string machine() {
  utsname u{};
  ::uname(&u);
  std::ifstream cpu("/proc/cpuinfo");
  std::string line, model = "?";
  while (std::getline(cpu, line))
    if (line.starts_with("model name")) {
      // The line reads "model name", a tab, a colon, a space and the name, so the name begins two
      // characters after the colon. The first core stands for all; where /proc/cpuinfo has no such
      // line the model stays "?".
      model = line.substr(line.find(':') + 2);
      break;
    }
  return std::string(u.sysname) + " " + u.release + " " + u.machine + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + model;
}

void printWine(const WineRun& wine) {
  if (wine.skipped.empty()) {
    std::printf("pass of %d documents, P-256, plain http on this machine, per document (ms) / connections\n",
                wine.documents);
    std::printf("  the Linux program                          %12.2f / %d\n", wine.native.ms, wine.native.connections);
    std::printf("  the Windows program under Wine             %12.2f / %d\n", wine.wine.ms, wine.wine.connections);
    // Wine's WinHTTP writes a POST's head and body apart, with Nagle's
    // algorithm on: on a kept connection the body waits for the head's
    // ACK, which a server that has nothing to send yet delays ~40 ms.
    std::printf("  the same, the workspace's ACKs delayed     %12.2f / %d\n", wine.wineDelayedAck.ms,
                wine.wineDelayedAck.connections);
    for (const auto& wp : wine.paired) {
      if (wp.skipped.empty()) {
        std::printf(
            "the Windows program and a minimal WinHTTP client under Wine in turns, %d documents, %s, %d "
            "passes each; medians per document\n",
            wp.documents, wp.scheme.c_str(), wp.pairs);
        std::printf("  %-38s %10s %10s %10s %10s %14s %12s\n", "", "time (us)", "CPU (us)", "from list", "start (ms)",
                    "wineserver (us)", "connections");
        const auto form = [](const char* name, const WineForm& f) {
          std::vector<double> conns(f.connections.begin(), f.connections.end());
          std::printf("  %-38s %10.1f %10.1f %10.1f %10.0f %14.1f %12.0f\n", name, median(f.docUs), median(f.cpuUs),
                      median(f.passCpuUs), median(f.startCpuMs), median(f.serverUs), median(conns));
        };
        form("the program", wp.program);
        form("minimal client, one kept connection", wp.kept);
        form("minimal client, a connection a request", wp.fresh);
        std::printf(
            "  median of the paired ratios, the program over the kept-connection client: time %.3f, CPU %.3f,"
            " CPU from the list %.3f (goal <= 1.1)\n",
            median(ratios(wp.program.docUs, wp.kept.docUs)), median(ratios(wp.program.cpuUs, wp.kept.cpuUs)),
            median(ratios(wp.program.passCpuUs, wp.kept.passCpuUs)));
      } else {
        std::printf("the minimal WinHTTP client under Wine: no figure: %s\n", wp.skipped.c_str());
      }
    }
  } else {
    std::printf("the Windows program under Wine: no figure: %s\n", wine.skipped.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-velquor-signer [--quick]\n", argv[0]);
    return 2;
  }
  const std::string binary = fs::absolute(argv[1]).string();
  const std::string mode = argc > 2 ? argv[2] : "";
  const bool quick = mode == "--quick";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    std::string t = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
    Setup setup{::mkdtemp(t.data()), {}};
    setup.pki = testpki::writeDemoPki(setup.dir);
    if (mode == "--wine") {                                              // the Windows program's rows alone, in full
      measureKey(binary, setup, "P-256", testpki::KeyType::P256, true);  // the seal they sign with
      printWine(measureWine(setup, binary, false));
      fs::remove_all(setup.dir);
      return 0;
    }
    if (mode == "--backlog") {  // the backlog row alone, in full
      const auto plain = measureKey(binary, setup, "P-256", testpki::KeyType::P256, true);
      printBacklog(measureBacklogTurns(binary, setup, plain, 3, false));
      fs::remove_all(setup.dir);
      return 0;
    }

    std::vector<KeyRun> keys;
    keys.push_back(measureKey(binary, setup, "RSA-2048", testpki::KeyType::Rsa2048, quick));
    keys.push_back(measureKey(binary, setup, "P-256", testpki::KeyType::P256, quick));
    const auto backlog = measureBacklogTurns(binary, setup, keys[1], 3, quick);
    std::vector<PairedRun> paired;
    if (!quick) paired.push_back(measurePaired(binary, setup, "RSA-2048", 8, kDocuments));
    paired.push_back(measurePaired(binary, setup, "P-256", 8, kDocuments));
    const auto fast = measureIdle(binary, setup, "10ms", 20, quick ? 100 : 300, 120s);
    const auto slow = measureIdle(binary, setup, "", 2, quick ? 3 : 12, 120s);
    const auto pems = measurePem();
    const auto tokens = measureToken(setup, quick);
    const auto many = measureManyCertificates(setup, binary);
    const auto waiting = measureWaiting(setup, binary, quick);
    const auto card = measureCard(setup, quick);
    const auto wine = measureWine(setup, binary, quick);

    std::printf("machine: %s\n", machine().c_str());
    std::printf("%-44s %12s %12s\n", "pass of 2,000 documents (UUID ids), HTTPS", "RSA-2048", "P-256");
    auto row = [&](const char* label, const char* fmt, auto get) {
      std::printf("%-44s", label);
      for (const auto& k : keys) {
        char cell[32];
        std::snprintf(cell, sizeof cell, fmt, get(k));
        std::printf(" %12s", cell);
      }
      std::printf("\n");
    };
    row("  whole pass (s)", "%.3f", [](const KeyRun& k) { return k.passS; });
    row("  documents per second", "%.0f", [](const KeyRun& k) { return kDocuments / k.passS; });
    row("  time per document (us)", "%.1f", [](const KeyRun& k) { return k.perDocUs; });
    row("  one bare signature, libcrypto (us)", "%.1f", [](const KeyRun& k) { return k.signUs; });
    row("  one signature, the program's signer (us)", "%.1f", [](const KeyRun& k) { return k.programSignUs; });
    row("  one bare keep-alive round trip (us)", "%.1f", [](const KeyRun& k) { return k.roundTripUs; });
    row("  ratio per document / (sign + trip) <=1.2", "%.3f",
        [](const KeyRun& k) { return k.perDocUs / (k.signUs + k.roundTripUs); });
    row("  TCP connections for the pass", "%d", [](const KeyRun& k) { return k.connections; });
    row("  TLS handshakes for the pass", "%d", [](const KeyRun& k) { return k.handshakes; });
    row("  peak resident memory (MiB)", "%.1f", [](const KeyRun& k) { return k.peakMiB; });
    row("  start-up to first request (ms)", "%.1f", [](const KeyRun& k) { return k.startupMs; });
    printBacklog(backlog);
    for (const auto& pr : paired) {
      std::printf(
          "paired passes of %d documents, %s, HTTPS: the program and a minimal libcurl client in turns, %d "
          "each\n",
          pr.documents, pr.name.c_str(), pr.pairs);
      std::printf("  client CPU per document (us), median: the program / minimal %8.1f / %.1f\n",
                  median(pr.programCpuUs), median(pr.minimalCpuUs));
      std::printf("  time per document (us), median: the program / minimal      %8.1f / %.1f\n",
                  median(pr.programDocUs), median(pr.minimalDocUs));
      std::printf("  median of the paired ratios, the program's client CPU over the minimal client's      %6.3f\n",
                  median(ratios(pr.programCpuUs, pr.minimalCpuUs)));
      std::printf("  median of the paired ratios, the program's time per document over the minimal client's %6.3f\n",
                  median(ratios(pr.programDocUs, pr.minimalDocUs)));
    }
    auto idle = [](const char* label, const IdleRun& r) {
      std::printf("idle, %s: %d turns measured\n", label, r.turns);
      std::printf("  CPU per idle turn (us)                     %12.1f\n", r.cpuPerTurnUs);
      std::printf("  wake-ups per idle turn                     %12.1f\n", r.wakeupsPerTurn);
      std::printf("  resident memory first / last (KiB)         %6ld / %ld\n", r.rssStartKb, r.rssEndKb);
      std::printf("  peak resident memory (MiB)                 %12.1f\n", static_cast<double>(r.peakKb) / 1024);
      std::printf("  TCP connections / TLS handshakes, whole run %6d / %d\n", r.connections, r.handshakes);
    };
    idle("-every 10ms", fast);
    idle(quick ? "default 5 s interval, 15 s" : "default 5 s interval, 60 s", slow);
    std::printf("  CPU over the whole interval-run (ms)        %12.1f\n", slow.cpuPerTurnUs * slow.turns / 1000);
    std::printf("%-44s %12s %12s\n", "one signature on a SoftHSM2 token (us)", tokens[0].name, tokens[1].name);
    std::printf("%-44s %12.1f %12.1f\n", "  bare C_SignInit + C_Sign", tokens[0].bareUs, tokens[1].bareUs);
    std::printf("%-44s %12.1f %12.1f\n", "  the program's store key", tokens[0].programUs, tokens[1].programUs);
    std::printf("start-up with %d certificates on one token\n", many.certificates);
    std::printf("  start to the first line (ms)               %12.1f\n", many.firstLineMs);
    std::printf("  C_FindObjectsInit / C_GetAttributeValue    %6d / %d\n", many.finds, many.attributeReads);
    std::printf("waiting for a certificate the token does not show, -every 10ms: %d walks\n", waiting.walks);
    std::printf("  sessions opened / closed                   %6d / %d\n", waiting.opened, waiting.closed);
    std::printf("  module starts (C_Initialize)               %12d\n", waiting.starts);
    std::printf("  resident memory at walk 20 / at the end (KiB) %6ld / %ld\n", waiting.rssEarlyKb, waiting.rssLateKb);
    std::printf("one RSA-2048 signature on the emulated smart card (ms)\n");
    std::printf("  bare C_SignInit + C_Sign                   %12.2f\n", card.bareMs);
    std::printf("  the program's store key                    %12.2f\n", card.programMs);
    std::printf("  the program's own share                    %12.2f\n", card.programMs - card.bareMs);
    printWine(wine);
    std::printf("reading a 16 MiB PEM file made to be slow (ms)\n");
    for (const auto& r : pems) std::printf("  %-42s %12.1f\n", r.name, r.ms);
    fs::remove_all(setup.dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
