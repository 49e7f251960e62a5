// The PIN of a store key for a run without a person, under Wine: the
// Credential Manager's generic credential, the PIN file's access list, and
// the record of refused PINs. What only a token can show (a PIN given to it,
// refused, locked) is on the strict scripted store.
#include <windows.h>
#include <aclapi.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "acl_files.hpp"
#include "credential.hpp"
#include "platform/windows/pins_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"

namespace velquor::windows {
namespace {

using testing::acl;
using testing::Entry;
using testing::thisUser;
using testing::wellKnown;
using testing::writeWithAcl;

class MapEnvironment final : public Environment {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> get(const char* name) override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void forget(const char* name) override { values.erase(name); }
};

std::string tempFolder(const char* name) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  const std::string dir = utf8(tmp) + name;
  ::CreateDirectoryW(wide(dir).c_str(), nullptr);
  return dir;
}


// A PIN file is this account's alone, as on POSIX: owned by it (or by
// Administrators or the system, as Windows sets it), and no other account
// may read, write, re-permit, take over or delete it. Administrators, whom
// a profile's files grant full control by inheritance, count as others.
TEST(WindowsPins, APinFileMustBeThisAccountsAlone) {
  const auto user = thisUser();
  const auto everyone = wellKnown(WinWorldSid);
  const auto admins = wellKnown(WinBuiltinAdministratorsSid);
  const auto system = wellKnown(WinLocalSystemSid);
  const auto guests = wellKnown(WinBuiltinGuestsSid);
  const struct {
    const char* name;
    std::vector<Entry> entries;
    const char* refusal;  // the words that start it; none when accepted
    const std::vector<std::uint8_t>* owner = nullptr;
  } cases[] = {
      {"this account alone", {{true, user, FILE_GENERIC_READ | FILE_GENERIC_WRITE}}, nullptr},
      {"and the system", {{true, system, GENERIC_ALL}, {true, user, GENERIC_READ}}, nullptr},
      {"owned by Administrators", {{true, user, GENERIC_READ}}, nullptr, &admins},
      {"owned by the system", {{true, user, GENERIC_READ}}, nullptr, &system},
      {"owned by another account", {{true, user, GENERIC_READ}}, "is owned by ", &guests},
      {"everyone may read", {{true, user, GENERIC_ALL}, {true, everyone, FILE_READ_DATA}}, "can be read by "},
      {"generic read", {{true, user, GENERIC_ALL}, {true, everyone, GENERIC_READ}}, "can be read by "},
      {"all", {{true, user, GENERIC_ALL}, {true, everyone, GENERIC_ALL}}, "can be read by "},
      {"write", {{true, user, GENERIC_READ}, {true, everyone, FILE_WRITE_DATA}}, "can be written by "},
      {"append", {{true, user, GENERIC_READ}, {true, everyone, FILE_APPEND_DATA}}, "can be written by "},
      {"generic write", {{true, user, GENERIC_READ}, {true, everyone, GENERIC_WRITE}}, "can be written by "},
      {"write dac", {{true, user, GENERIC_READ}, {true, everyone, WRITE_DAC}}, "lets its access list be changed by "},
      {"write owner", {{true, user, GENERIC_READ}, {true, everyone, WRITE_OWNER}}, "lets its owner be changed by "},
      {"delete", {{true, user, GENERIC_READ}, {true, everyone, DELETE}}, "can be deleted by "},
      {"others may read its attributes", {{true, user, GENERIC_READ}, {true, everyone, FILE_READ_ATTRIBUTES | READ_CONTROL}},
       nullptr},
      {"administrators, by inheritance", {{true, user, GENERIC_ALL}, {true, admins, GENERIC_ALL, INHERITED_ACE}},
       "can be read by "},
      {"everyone denied", {{false, everyone, GENERIC_ALL}, {true, user, GENERIC_READ}}, nullptr},
      {"for what is made inside only", {{true, user, GENERIC_READ}, {true, everyone, GENERIC_ALL, INHERIT_ONLY_ACE}},
       nullptr},
  };
  PSID me = const_cast<std::uint8_t*>(user.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = acl(c.entries);
    PSID owner = const_cast<std::uint8_t*>((c.owner ? *c.owner : user).data());
    const auto why = notThisUsersAlone("C:\\p\\pin", owner, reinterpret_cast<const ACL*>(list.data()), me);
    ASSERT_EQ(why.has_value(), c.refusal != nullptr) << why.value_or("");
    if (!why) continue;
    EXPECT_TRUE(why->starts_with(c.refusal)) << *why;
    EXPECT_NE(why->find("(icacls \"C:\\p\\pin\" /"), std::string::npos) << *why;
    if (c.owner) {
      EXPECT_NE(why->find("/setowner \"%USERNAME%\")"), std::string::npos) << *why;
    } else {  // the account named, and the line that takes its entry away
      EXPECT_NE(why->find(" /remove \""), std::string::npos) << *why;
      EXPECT_NE(why->find("/grant:r \"%USERNAME%:R\")"), std::string::npos) << *why;
    }
  }
  EXPECT_EQ(notThisUsersAlone("C:\\p\\pin", me, nullptr, me).value_or("").find("can be read by everyone (it has no access list)"),
            0u);
}

// The credential as cmdkey writes it: UTF-16. The login's and the
// per-signature one are apart: each reads its own.
TEST(WindowsPins, TheCredentialGivesThePinAsCmdkeyWritesIt) {
  MapEnvironment env;
  WindowsPins pins(env);
  using Read = Result<std::optional<UnattendedPin>> (WindowsPins::*)();
  const struct {
    const wchar_t* name;
    Read read, other;
  } cases[] = {{L"velquor-signer.pin", &WindowsPins::loginPin, &WindowsPins::signPin},
               {L"velquor-signer.sign-pin", &WindowsPins::signPin, &WindowsPins::loginPin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.name));
    const auto write = [&](const wchar_t* pin) { return testing::writePinCredential(c.name, pin); };
    ::CredDeleteW(c.name, CRED_TYPE_GENERIC, 0);
    auto none = (pins.*c.read)();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(write(L"24\u00e468"));
    auto first = (pins.*c.read)();
    ASSERT_TRUE(first && first->has_value()) << (first ? "none" : first.error().message());
    EXPECT_EQ((*first)->pin.view(), "24\xC3\xA4" "68");
    EXPECT_EQ((*first)->source.where, "the credential " + utf8(c.name));
    EXPECT_FALSE((*first)->source.file);
    auto apart = (pins.*c.other)();
    ASSERT_TRUE(apart);
    EXPECT_FALSE(apart->has_value());
    ::Sleep(50);
    ASSERT_TRUE(write(L"1357"));
    auto second = (pins.*c.read)();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->pin.view(), "1357");
    ::CredDeleteW(c.name, CRED_TYPE_GENERIC, 0);
  }
}

// A file named is taken before the credential; one with an access list
// open to others is refused with the reason and how to mend it.
TEST(WindowsPins, ANamedFileIsReadOnlyWhenOpenToThisAccountAlone) {
  const std::string dir = tempFolder("velquor-pin-test");
  const std::string path = dir + "\\pin";
  const auto user = thisUser();
  const auto everyone = wellKnown(WinWorldSid);
  const auto make = [&](const std::vector<Entry>& entries) {
    writeWithAcl(path, entries, "8642\r\n");
  };
  MapEnvironment env;
  env.values["VELQUOR_SIGNER_PIN_FILE"] = path;
  WindowsPins pins(env);

  make({{true, user, GENERIC_ALL}});
  auto own = pins.loginPin();
  ASSERT_TRUE(own && own->has_value()) << (own ? "none" : own.error().message());
  EXPECT_EQ((*own)->pin.view(), "8642");
  EXPECT_EQ((*own)->source.where, path);
  EXPECT_TRUE((*own)->source.file);

  // (Wine keeps a file's access list as its mode bits alone, so only a read
  // by others shows on a real file here; each other right is in the table
  // above.)
  make({{true, user, GENERIC_ALL}, {true, everyone, GENERIC_READ}});
  auto open = pins.loginPin();
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("the PIN file " + path + " can be read by "), std::string::npos)
      << open.error().message();
  EXPECT_NE(open.error().message().find(": it must be open to this account alone (icacls"), std::string::npos);

  env.values["VELQUOR_SIGNER_PIN_FILE"] = dir + "\\missing";
  WindowsPins missing(env);
  EXPECT_FALSE(missing.loginPin());

  // The per-signature PIN's file, by the same rules.
  make({{true, user, GENERIC_ALL}});
  env.values.erase("VELQUOR_SIGNER_PIN_FILE");
  env.values["VELQUOR_SIGNER_SIGN_PIN_FILE"] = path;
  WindowsPins signing(env);
  auto sign = signing.signPin();
  ASSERT_TRUE(sign && sign->has_value()) << (sign ? "none" : sign.error().message());
  EXPECT_EQ((*sign)->pin.view(), "8642");
  make({{true, user, GENERIC_ALL}, {true, everyone, GENERIC_READ}});
  EXPECT_FALSE(signing.signPin());
  ::DeleteFileW(wide(path).c_str());
}

// The record of refused PINs under the system's own lock: a second
// instance waits while one holds it (LockFileEx), and a refusal is there
// for the next start, known by the PIN it was, not by its source.
TEST(WindowsPins, TheRecordIsLockedAndKeptForTheNextStart) {
  const std::string local = tempFolder("velquor-refusals-test");
  MapEnvironment env;
  env.values["LOCALAPPDATA"] = local;
  const auto path = pinRecordPath(env);
  ASSERT_EQ(path, local + "\\Velquor\\pin-refusals");
  for (const char* suffix : {"", ".key", ".lock"}) ::DeleteFileW(wide(*path + suffix).c_str());
  WinFileSystem files;
  WinRandom random;
  keys::PinRecord a(&files, random, path), b(&files, random, path);
  {
    auto held = a.lock();
    ASSERT_TRUE(held) << held.error().message();
    auto answer = a.answer("1234");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(a.remember("token", *answer));
    std::atomic<bool> got{false};
    std::thread other([&] {
      auto l = b.lock();
      EXPECT_TRUE(l);
      got = true;
    });
    ::Sleep(300);
    EXPECT_FALSE(got) << "the second instance waits";
    held->reset();
    other.join();
    EXPECT_TRUE(got);
  }
  keys::PinRecord next(&files, random, path);
  EXPECT_EQ(next.refused("token", *next.answer("1234")), true);
  EXPECT_EQ(next.refused("token", *next.answer("12345")), false);
  EXPECT_EQ(next.refused("other", *next.answer("1234")), false);
  const auto text = files.readFile(*path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("v2 ")) << *text;
}

}  // namespace
}  // namespace velquor::windows
