#pragma once
// The real binary against the test workspace, as a user would run it: a
// private HOME per test, a test CA the program is told to trust, and after
// every test a scan of everything the program wrote and left for secrets.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pki.hpp"
#include "process.hpp"
#include "support/temp_dir.hpp"
#include "workspace.hpp"

namespace velquor::e2e {

using namespace std::chrono_literals;

using testing::slurp;

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  workspace::Scenario scenario(int pending, std::string token = "test-token");
  void startWorkspace(int pending, bool https = true, std::string token = "test-token");
  void startWorkspace(const workspace::Scenario& s, bool https = true, int port = 0);
  // A self-signed seal with the given key: seal.pem and seal.key.
  void makeSeal(testpki::KeyType type, testpki::KeyForm form);
  // Plain http to a local name reaches a workspace that listens on either
  // loopback address alone, and asks for it by that name: the same for
  // every build of the program.
  void expectPlainHttpReachesEitherLoopbackByName();

  std::shared_ptr<Process> start(std::vector<std::string> args, const std::string& input = "", bool trustCa = true,
                                 Input mode = Input::Text);
  std::vector<std::string> fileArgs() const;
  // Ends a run as Ctrl+C does, and gives its status: a SIGINT, or under
  // Wine the console's Ctrl+C event, to every process of the program's name.
  std::optional<int> interrupt(Process& p, std::chrono::milliseconds within);
  // Started, its output awaited until the line shows (a failure if it does
  // not within patience), then ended with sig: a failure unless it ends with
  // status 0 within endWithin.
  std::shared_ptr<Process> runUntil(std::vector<std::string> args, const std::string& line,
                                    std::chrono::milliseconds patience, int sig = SIGINT,
                                    std::chrono::milliseconds endWithin = 10s, const std::string& input = "");

  // A token's PIN given without a console: in the file that
  // VELQUOR_SIGNER_PIN_FILE names, or as the service credential.
  struct PinSource {
    const char* name;
    bool credential;
    std::string content;
    bool right;
  };
  static std::vector<PinSource> pinSources(const std::string& pin, const std::string& wrongPin);
  // With the source's file in place (the user's own alone) and the program
  // pointed at it, runs args with no input against the workspace started:
  // a right PIN signs all it holds, then an interrupt ends the run; a wrong
  // one ends it with status 1, nothing posted, and says why. The file
  // is gone afterwards (what the program leaves is scanned for secrets).
  std::shared_ptr<Process> runWithPinFrom(const PinSource& source, const std::vector<std::string>& args,
                                          std::chrono::seconds patience);
  // fileArgs with the workspace's address and key.
  std::vector<std::string> allArgs() const;
  std::string settingsFile() const { return home + "/.config/Velquor/signer.json"; }

  // A command that the program is started under (to run it as another user).
  std::vector<std::string> runAs;
  // Another program to start instead of the one under test (the Windows
  // build, under runAs = wine).
  std::string program;
  // More environment for the program (a PKCS#11 module, a token folder).
  std::map<std::string, std::string> extraEnv;
  // The private key's parts are secrets the program must never show.
  void rememberKey(const testpki::Key& key);
  void addSecret(const std::string& s);
  static inline std::string root_;
  static inline std::vector<std::string> wrapper_;
  static inline testpki::DemoFiles pki_;
  std::string home;
  std::string token;
  std::unique_ptr<workspace::Workspace> ws;

 private:
  void expectNoSecretIn(const std::string& text, const std::string& where) const;
  std::vector<std::string> secrets_;
  std::vector<std::shared_ptr<Process>> started_;
};

}  // namespace velquor::e2e
