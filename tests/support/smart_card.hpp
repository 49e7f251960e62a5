#pragma once
// A smart card as users have one, for end-to-end tests: an emulated CAC
// card (tests/support/card_bridge.cpp) in vpcd's virtual reader, in a pcscd
// of its own, seen by OpenSC through p11-kit's proxy. The pcscd runs in a
// mount namespace of its own, its socket bound onto a folder of the test's,
// so it neither sees nor disturbs another run's card or a real reader.
// Everything started is ended by its pid. A stack that cannot start throws.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace velquor::testing {

class SmartCard {
 public:
  // A card holding an RSA-2048 seal "CN=<subject>" whose PIN is pin.
  SmartCard(const std::string& dir, const std::string& pin, const std::string& subject, int tries = 3);
  ~SmartCard();
  SmartCard(const SmartCard&) = delete;
  SmartCard& operator=(const SmartCard&) = delete;

  // The environment a program needs to reach this card's pcscd.
  std::map<std::string, std::string> env() const;
  void pullOut();
  void putBack();
  // pcscd ended and, after gone, started again (an upgrade, a crash).
  void restartPcscd(std::chrono::milliseconds gone);
  // Another program resetting the card, which loses its login.
  void reset();
  // The card stops answering (its bridge stopped), and goes on again.
  void freeze();
  void thaw();
  // Each PIN the card was given is a try spent, right or wrong.
  int triesSpent() const;
  int triesLeft() const;
  void setTriesLeft(int n);

 private:
  void stop();
  bool startPcscd();
  void stopPcscd();
  std::string dir_, control_;
  pid_t pcscd_ = -1, bridge_ = -1;
};

}  // namespace velquor::testing
