// velquor-workspace: the test workspace as a program, for the demo.
//   velquor-workspace pki DIR
//   velquor-workspace serve --tls CERT KEY | --http  [--token T] [--pending N]
//                           [--scenario FILE] [--port-file F] [--until-signed SECONDS]
//
// A scenario file is JSON: {"token": "...", "pending": [{"id": "...", "digest": "..."}],
// "listBody": "...", "faults": {"register"|"list"|"post": [{"status": 500, "body": "...",
// "delayMs": 0, "padTo": 0, "breakOff": false, "location": "..."}]}}
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pki.hpp"
#include "workspace.hpp"

using namespace velquor;

namespace {

// Lays a JSON file over s: an absent token or keepAliveSeconds keeps the value s already holds,
// while pending requests and faults are appended. Because main calls this as it reads its
// arguments, a --token after --scenario overrides the file's token, and one before it is replaced
// if the file names one. An unreadable file, malformed JSON or a pending entry without id or
// digest throws, which main turns into exit code 2.
void loadScenario(const std::string& path, workspace::Scenario& s) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto j = nlohmann::json::parse(in);
  s.token = j.value("token", s.token);
  s.keepAliveSeconds = j.value("keepAliveSeconds", s.keepAliveSeconds);
  for (const auto& p : j.value("pending", nlohmann::json::array()))
    s.pending.push_back({p.at("id").get<std::string>(), p.at("digest").get<std::string>()});
  // Set only when the key is present, since an engaged listBody replaces the pending list even if
  // its text is empty.
  if (j.contains("listBody")) s.listBody = j.at("listBody").get<std::string>();
  const std::pair<const char*, workspace::Endpoint> names[] = {{"register", workspace::Endpoint::Register},
                                                               {"list", workspace::Endpoint::List},
                                                               {"post", workspace::Endpoint::Post}};
  for (const auto& [name, endpoint] : names) {
    // An endpoint with no entry yields an empty array, so its queue gains nothing. File order is
    // kept, and that is the order the answers are taken in.
    for (const auto& f : j.value("faults", nlohmann::json::object()).value(name, nlohmann::json::array())) {
      workspace::Fault fault(f.value("status", 500), f.value("body", std::string()));
      fault.delay = std::chrono::milliseconds(f.value("delayMs", 0));
      fault.padTo = f.value("padTo", std::size_t{0});
      fault.breakOff = f.value("breakOff", false);
      fault.location = f.value("location", std::string());
      s.faults[endpoint].push_back(fault);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "pki") == 0) {
    try {
      testpki::writeDemoPki(argv[2]);
    } catch (const std::exception& e) {
      std::cerr << "velquor-workspace: " << e.what() << " (does the directory exist?)\n";
      return 1;
    }
    std::cout << "workspace: made a test CA, a server certificate and a demo seal in " << argv[2] << "\n";
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "serve") != 0) {
    std::cerr << "usage: velquor-workspace pki DIR | serve (--tls CERT KEY | --http) [--token T] [--pending N] "
                 "[--scenario FILE] [--port N] [--port-file F] [--until-signed SECONDS]\n";
    return 2;
  }
  workspace::Scenario scenario;
  std::optional<workspace::Tls> tls;
  std::string portFile;
  int pending = 3, until = 60, port = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls" && i + 2 < argc) {
      tls = workspace::Tls{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (a == "--http") {
      tls.reset();
    } else if (a == "--token" && i + 1 < argc) {
      scenario.token = argv[++i];
    } else if (a == "--pending" && i + 1 < argc) {
      pending = std::stoi(argv[++i]);
    } else if (a == "--scenario" && i + 1 < argc) {
      try {
        loadScenario(argv[++i], scenario);
      } catch (const std::exception& e) {
        std::cerr << "velquor-workspace: scenario: " << e.what() << "\n";
        return 2;
      }
    } else if (a == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);  // the same address as an earlier run, which a signer remembers
    } else if (a == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (a == "--until-signed" && i + 1 < argc) {
      until = std::stoi(argv[++i]);
    } else {
      std::cerr << "velquor-workspace: unknown argument " << a << "\n";
      return 2;
    }
  }
  for (int i = 1; i <= pending; ++i)
    scenario.pending.push_back({"invoice-" + std::to_string(i), workspace::randomDigest()});
  pending = static_cast<int>(scenario.pending.size());

  workspace::Workspace ws(scenario);
  try {
    ws.start(tls, port);
  } catch (const std::exception& e) {
    std::cerr << "velquor-workspace: " << e.what() << "\n";
    return 1;
  }
  std::cout << "workspace: listening on " << ws.address() << " with " << pending << " documents to sign" << std::endl;
  if (!portFile.empty()) {
    std::ofstream(portFile) << ws.port() << "\n";
  }
  const bool done = ws.waitAllSigned(std::chrono::seconds(until));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last answer reaches the signer
  std::cout << ws.summary() << std::endl;
  ws.stop();
  if (!done) {
    std::cout << "workspace: not every document was signed within " << until << " s" << std::endl;
    return 1;
  }
  std::cout << "workspace: every signature verified against the registered certificate" << std::endl;
  return 0;
}
