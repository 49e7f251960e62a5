#include "platform/posix/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "e2e/notify_socket.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

using namespace std::chrono_literals;

// What the workspace or a token says reaches STATUS= as the log shows it:
// nothing that moves a terminal's cursor, rings it, or turns its text
// around; one line, cut short past its limit at a whole character.
TEST(SystemdNotify, TheStatusLineIsEscapedAndShort) {
  testing::TempDir dir;
  e2e::NotifySocket socket(dir.path + "/notify");
  SystemdNotify manager(dir.path + "/notify");
  ASSERT_TRUE(manager.present());
  const struct {
    std::string said, shown;
  } cases[] = {
      {"connected", "STATUS=connected"},
      {"failed: \x1b[2J\x1b]0;owned\a\r\nnext \xE2\x80\xAEtxt",
       "STATUS=failed: \\x1b[2J\\x1b]0;owned\\a\\r\\nnext \\u202etxt"},
      {std::string(199, 'a') + "\xC3\xA9" + "tail", "STATUS=" + std::string(199, 'a') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::size_t before = socket.messages().size();
    manager.status(c.said);
    for (int i = 0; i < 100 && socket.messages().size() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(socket.messages().size(), before + 1);
    EXPECT_EQ(socket.messages().back().text, c.shown);
  }
}

// systemd 253 on takes a reload only with the monotonic time beside it.
TEST(SystemdNotify, AReloadCarriesTheMonotonicTime) {
  testing::TempDir dir;
  e2e::NotifySocket socket(dir.path + "/notify");
  SystemdNotify manager(dir.path + "/notify");
  timespec before{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  manager.reloading();
  for (int i = 0; i < 100 && socket.messages().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(socket.messages().size(), 1u);
  const std::string text = socket.messages().back().text;
  const std::string head = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const auto usec = std::stoull(text.substr(head.size()));
  EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1'000'000u);
  EXPECT_LT(usec, static_cast<unsigned long long>(before.tv_sec + 60) * 1'000'000u);
}

// WATCHDOG=1 comes at half the unit's WatchdogSec=, when the watchdog is
// this process's; 10 s otherwise, never slower.
TEST(SystemdNotify, TheWatchdogsPaceIsHalfItsPeriod) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::optional<std::string> usec, pid;
    std::chrono::nanoseconds every;
  } cases[] = {
      {std::nullopt, std::nullopt, 10s},
      {"2000000", std::nullopt, 1s},
      {"2000000", self, 1s},
      {"2000000", std::to_string(::getpid() + 1), 10s},  // another process's watchdog
      {"120000000", std::nullopt, 10s},
      {"9999999999999999999", std::nullopt, 10s},
      {"3", std::nullopt, 1us},
      {"0", std::nullopt, 10s},
      {"2s", std::nullopt, 10s},
      {"", std::nullopt, 10s},
      {"2000000", "", 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " " + c.pid.value_or("(unset)"));
    EXPECT_EQ(SystemdNotify(std::nullopt, c.usec, c.pid).aliveEvery(), c.every);
  }
}

}  // namespace
}  // namespace velquor::posix
