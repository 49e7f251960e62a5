// The program through a real HTTP proxy, tinyproxy, that wants a login
// (BasicAuth): the login in HTTPS_PROXY opens the tunnel; without it, or with
// a wrong one, the run says what the proxy asked for and never shows the
// login.
#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace velquor::e2e {
namespace {

using testpki::KeyForm;
using testpki::KeyType;

// One tinyproxy in the foreground, on a free port, for one test.
class Tinyproxy {
 public:
  // dir: a folder of its own, outside the program's, since the login is in it.
  Tinyproxy(const std::string& dir, const std::string& user, const std::string& password) {
    std::filesystem::create_directories(dir);
    port_ = workspace::unusedPort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\n"
                        << "BasicAuth " << user << " " << password << "\n";
    process_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf},
                                         std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, "", dir,
                                         Input::OpenPipe);
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(10ms);
    if (!listening()) throw std::runtime_error("tinyproxy did not start: " + process_->err() + process_->out());
  }
  ~Tinyproxy() { process_->signal(SIGTERM); }
  int port() const { return port_; }
  // The tunnels it was asked for.
  int connects() const {
    const std::string log = process_->out() + process_->err();
    int n = 0;
    for (auto at = log.find("): CONNECT "); at != std::string::npos; at = log.find("): CONNECT ", at + 1)) ++n;
    return n;
  }

 private:
  bool listening() const { return (process_->out() + process_->err()).find("listening on fd") != std::string::npos; }
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(EndToEnd, AProxyThatWantsALoginTakesTheOneInHttpsProxyElseTheRunSaysWhatItAsks) {
  Tinyproxy proxy(home + "-proxy", "velquor", "proxy-s3cret-9");
  addSecret("proxy-s3cret-9");
  addSecret("wrong-pass-77");
  makeSeal(KeyType::P256, KeyForm::Pkcs8);
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* name;
    std::string proxyUrl;
    const char* says;  // empty: signs through the proxy
  } cases[] = {
      {"no login", "http://" + at,
       "the proxy asks for a login (Basic realm=\\\"Tinyproxy\\\") that velquor-signer cannot give: give it in "
       "HTTPS_PROXY, as http://USER:PASSWORD@HOST:PORT, or ask for velquor-signer to be let through"},
      {"a wrong login", "http://velquor:wrong-pass-77@" + at, "the proxy refused the login given in HTTPS_PROXY"},
      {"the login", "http://velquor:proxy-s3cret-9@" + at, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWorkspace(2);
    extraEnv = {{"HTTPS_PROXY", c.proxyUrl}};
    const int before = proxy.connects();
    auto p = start({"-server", "https://localhost:" + std::to_string(ws->port()), "-token", token, "-cert-file",
                    "seal.pem", "-key-file", "seal.key", "-every", "100ms"});
    EXPECT_TRUE(p->waitForOutput(*c.says ? c.says : "msg=signed documents=2", 20s)) << p->out();
    EXPECT_EQ(p->stop(SIGINT, 20s), 0) << p->out();
    EXPECT_GT(proxy.connects(), before);
    EXPECT_EQ(ws->record().accepted.size(), *c.says ? 0u : 2u);
    EXPECT_EQ(ws->record().unauthorised, 0);
  }
}

}  // namespace
}  // namespace velquor::e2e
