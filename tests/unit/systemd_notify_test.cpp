#include "platform/posix/systemd_notify.hpp"

#include <gtest/gtest.h>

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
      {"failed: \x1b[2J\x1b]0;owned\a\r\nnext \xE2\x80\xAEtxt", "STATUS=failed: \\x1b[2J\\x1b]0;owned\\a\\r\\nnext \\u202etxt"},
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

}  // namespace
}  // namespace velquor::posix
