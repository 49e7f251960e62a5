// velquor-year SIGNER: what a year brings the program, in a few minutes,
// with this program as its service manager (as velquor-soak is), while
// documents keep coming: certificates valid for seconds, first in key files
// (one that ends, a renewal and a reload, a refused key, the workspace away
// for a minute, a backlog of 20,000 at once), then on a SoftHSM2 token (a
// renewal written beside the seal in use, the seal in use deleted beside its
// renewal, a seal that ends with no renewal and then gets one). Prints each
// event with the time until signing again and the documents' figures; fails
// on a lost document, one posted twice, a token signature made past its
// certificate's end, a file one past its end that was never warned of, or
// an event never met.
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pki.hpp"
#include "soak/manager.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velquor::soak::Clock;
using velquor::soak::Manager;
using velquor::workspace::Record;
namespace testpki = velquor::testpki;

constexpr const char* kPin = "year-pin-2468";
constexpr const char* kSubject = "CN=Year Seal,O=Kestrel Ltd";
constexpr auto kLimit = 60s;  // for signing again after an event is over

struct Seal {
  testpki::Key key;
  std::string der;
  Clock::time_point end;
};

// Self-signed, so every one is the same seal: one subject, one issuer.
Seal makeSeal(long validSeconds) {
  Seal s{testpki::makeKey(testpki::KeyType::P256), {}, {}};
  testpki::CertProfile p;
  p.subject = kSubject;
  p.keyUsage = KU_NON_REPUDIATION;
  p.startOffsetSeconds = -5;
  p.validSeconds = validSeconds + 5;
  s.der = testpki::certDer(testpki::makeCert(s.key, p));
  s.end = Clock::now() + std::chrono::seconds(validSeconds);
  return s;
}

struct Event {
  std::string name;
  double seconds = -1;  // until signing again; -1: never
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velquor-year SIGNER\n");
    return 2;
  }
  const std::string signer = fs::absolute(argv[1]).string();
  std::string t = (fs::temp_directory_path() / "velquor-year-XXXXXX").string();
  const std::string root = ::mkdtemp(t.data());
  const std::string home = root + "/home";
  fs::create_directories(home);
  const auto pki = testpki::writeDemoPki(root);

  velquor::workspace::Scenario scenario;
  scenario.token = "year-access-key-0123456789";
  velquor::workspace::Workspace ws(scenario);
  const velquor::workspace::Tls tls{pki.serverCert, pki.serverKey};
  ws.start(tls);
  const int port = ws.port();
  std::map<std::string, std::string> env{
      {"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"SSL_CERT_FILE", pki.caCert}};
  const std::vector<std::string> common{signer, "-server", ws.address(), "-token", scenario.token, "-every", "200ms"};

  std::atomic<bool> feeding{true};
  std::atomic<int> listed{0};
  std::thread feeder([&] {
    while (feeding) {
      ws.addPending({"year " + std::to_string(++listed), velquor::workspace::randomDigest()});
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<Event> events;
  std::string output;
  bool gaveUp = false;
  const auto since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
  // Signing again: a signature verified after now, and (when given) under
  // that certificate; timed from `from`.
  const auto signsAgain = [&](const std::string& name, Clock::time_point from, const std::string& under = "") {
    const auto before = ws.record().accepted.size();
    const bool ok = ws.waitFor(kLimit, [&](const Record& r) {
      return r.accepted.size() > before && (under.empty() || r.registeredCertificate == under);
    });
    events.push_back({name, ok ? since(from) : -1});
    if (!ok)
      std::fprintf(stderr, "year: no signature came within %llds after: %s\n", static_cast<long long>(kLimit.count()),
                   name.c_str());
  };
  const auto sleepUntil = [](Clock::time_point when) { std::this_thread::sleep_until(when); };

  // Key files.
  const std::string certFile = home + "/seal.pem", keyFile = home + "/seal.key";
  const auto writeFiles = [&](const Seal& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    testpki::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())), X509_free);
    testpki::writeFile(certFile, testpki::certPem(cert));
    testpki::writeKeyFile(keyFile, testpki::keyPem(s.key, testpki::KeyForm::Pkcs8));
  };
  const Seal first = makeSeal(25);
  writeFiles(first);
  int filesPastEnd = 0;
  bool filesWarned = false;
  {
    auto args = common;
    args.insert(args.end(), {"-cert-file", certFile, "-key-file", keyFile});
    Manager m(args, env, home);
    ws.waitFor(60s, [](const Record& r) { return !r.accepted.empty(); });

    sleepUntil(first.end + 1s);
    signsAgain("a file certificate past its end signs on", first.end);

    const Seal renewed = makeSeal(3600);
    writeFiles(renewed);
    auto began = Clock::now();
    m.signal(SIGHUP);
    signsAgain("key files renewed, then a reload", began, renewed.der);

    ws.addFault(velquor::workspace::Endpoint::List, velquor::workspace::Fault(401, "refused"));
    std::this_thread::sleep_for(20s);
    const bool keptKey =
        velquor::testing::slurp(home + "/.config/Velquor/signer.json").find("\"token\": \"protected:") !=
        std::string::npos;
    if (m.gaveUp() || !keptKey) {
      std::fprintf(stderr, "year: a refused key ended the run or was erased\n");
      events.push_back({"a refused key for 20 s (kept), then a reload", -1});
    } else {
      // The person who mended the proxy says so; else the next look is 10
      // minutes on, which the unit tests walk.
      began = Clock::now();
      m.signal(SIGHUP);
      signsAgain("a refused key for 20 s (kept), then a reload", began);
    }

    ws.stop();
    std::this_thread::sleep_for(60s);
    ws.start(tls, port);
    signsAgain("the workspace away for a minute", Clock::now());

    began = Clock::now();
    for (const auto& id : velquor::workspace::uuidIds(20000)) ws.addPending({id, velquor::workspace::randomDigest()});
    listed += 20000;
    const bool drained = ws.waitAllSigned(300s);
    events.push_back({"a backlog of 20,000 at once, drained", drained ? since(began) : -1});

    gaveUp = gaveUp || m.gaveUp().has_value();
    m.stop();
    filesPastEnd = ws.record().pastEnd;
    output += m.output();
    filesWarned = output.find("msg=\"the certificate has expired\"") != std::string::npos;
  }

  // A token.
  velquor::testing::SoftHsm hsm(root + "/hsm");
  hsm.addToken("Year Token", kPin);
  const auto onToken = [&](const Seal& s, const char* id) { hsm.add("Year Token", kPin, s.key, s.der, {.id = id}); };
  const std::string pinFile = home + "/pin";
  testpki::writeKeyFile(pinFile, std::string(kPin) + "\n");
  env["SOFTHSM2_CONF"] = hsm.conf();
  env["VELQUOR_SIGNER_PKCS11_MODULE"] = velquor::testing::kSoftHsmModule;
  env["VELQUOR_SIGNER_PIN_FILE"] = pinFile;
  const Seal a = makeSeal(25);
  onToken(a, "\x01");
  int tokenPastEnd = 0;
  {
    const int pastEndBefore = ws.record().pastEnd;
    Manager m(common, env, home);
    ws.waitFor(60s, [&](const Record& r) { return r.registeredCertificate == a.der && !r.accepted.empty(); });

    std::this_thread::sleep_for(5s);
    const Seal b = makeSeal(50);
    onToken(b, "\x02");  // beside the seal in use, before its end
    sleepUntil(a.end);
    signsAgain("a renewal written beside the seal, taken at its end", a.end, b.der);

    const Seal c = makeSeal(20);
    onToken(c, "\x03");
    hsm.remove("Year Token", kPin, "\x02");  // the seal in use deleted
    signsAgain("the seal in use deleted beside its renewal", Clock::now(), c.der);

    sleepUntil(c.end + 10s);  // ended with no renewal: nothing may sign
    const Seal d = makeSeal(3600);
    onToken(d, "\x04");
    signsAgain("a seal ended with no renewal, then one written", Clock::now(), d.der);

    gaveUp = gaveUp || m.gaveUp().has_value();
    m.stop();
    tokenPastEnd = ws.record().pastEnd - pastEndBefore;
    output += m.output();
  }

  feeding = false;
  feeder.join();
  // What is left is signed by the last seal, in one more run.
  {
    Manager m(common, env, home);
    ws.waitAllSigned(120s);
    m.stop();
    output += m.output();
  }

  const auto rec = ws.record();
  std::set<std::string> ids;
  for (const auto& p : rec.accepted) ids.insert(p.id);
  const int total = listed;
  const int lost = std::max(0, total - static_cast<int>(ids.size()));
  const int twice = static_cast<int>(rec.accepted.size() - ids.size());
  std::printf("%-52s %s\n", "event", "signing again after, s");
  for (const auto& e : events)
    if (e.seconds < 0)
      std::printf("%-52s %s\n", e.name.c_str(), "never");
    else
      std::printf("%-52s %.2f\n", e.name.c_str(), e.seconds);
  std::printf("documents: listed %d, signed %zu, verified %zu, rejected %d, lost %d, posted twice %d\n", total,
              ids.size(), rec.accepted.size(), rec.rejected, lost, twice);
  std::printf("past the certificate's end: %d from key files (warned: %s), %d from the token\n", filesPastEnd,
              filesWarned ? "yes" : "no", tokenPastEnd);

  int status = 0;
  for (const auto& e : events) status |= e.seconds < 0;
  if (lost > 0 || rec.rejected > 0 || twice > 0) status = 1;
  if (tokenPastEnd > 0) {
    std::fprintf(stderr, "year: %d token signatures were made past their certificate's end\n", tokenPastEnd);
    status = 1;
  }
  if (filesPastEnd > 0 && !filesWarned) {
    std::fprintf(stderr, "year: a file certificate signed past its end and nothing said so\n");
    status = 1;
  }
  if (gaveUp) {
    std::fprintf(stderr, "year: the program ended by itself with a status the unit does not restart\n");
    status = 1;
  }
  if (status != 0) std::fprintf(stderr, "year: the program's output:\n%s\n", output.c_str());
  ws.stop();
  fs::remove_all(root);
  return status;
}
