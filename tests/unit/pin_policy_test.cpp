#include "keys/pin_policy.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/posix/system_posix.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace velquor::keys {
namespace {

using namespace std::chrono_literals;
using velquor::testing::CapturedLines;
using velquor::testing::FakeFileSystem;
using velquor::testing::FixedClock;
using velquor::testing::slurp;
using velquor::testing::TempDir;

constexpr const char* kToken =
    "Maker\x1fModel\x1f"
    "0000000000000000\x1fSeal";
constexpr const char* kRecord = "/data/Velquor/pin-refusals";

std::string hex(std::span<const std::uint8_t> b) { return text::hexLower(b); }
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// FIPS 180-2 and RFC 4231, and OpenSSL for lengths around each block edge.
TEST(Sha256, MatchesTheStandardsVectorsAndOpenssl) {
  EXPECT_EQ(hex(sha256(bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    const std::string s(n, static_cast<char>('a' + n % 26));
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    EXPECT_EQ(hex(sha256(bytes(s))), hex(d)) << n << " bytes";
  }
  const std::string key20(20, '\x0b');
  EXPECT_EQ(hex(hmacSha256(bytes(key20), bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmacSha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string key131(131, '\xaa');  // longer than a block: hashed first
  EXPECT_EQ(hex(hmacSha256(bytes(key131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// An answer is known by what it holds, under a key of the user's that
// outlives the run: the same PIN however often its source is written anew,
// in this run or the next; another PIN or another token is a new answer.
TEST(PinRecord, AnAnswerIsKnownByItsContentAcrossRunsAndNeverStoredInTheClear) {
  FakeFileSystem files;
  velquor::testing::FakeRandom random;
  {
    PinRecord first(&files, random, kRecord);
    auto held = first.lock();
    ASSERT_TRUE(held) << held.error().message();
    const auto wrong = first.answer("wrong-pin");
    ASSERT_TRUE(wrong) << wrong.error().message();
    ASSERT_TRUE(first.remember(kToken, *wrong));
    EXPECT_TRUE(*first.refused(kToken, *first.answer("wrong-pin")));
    EXPECT_FALSE(*first.refused(kToken, *first.answer("1234")));
    EXPECT_FALSE(
        *first.refused("Maker\x1fModel\x1f"
                       "0000000000000000\x1fOther",
                       *wrong))
        << "another token";
  }
  PinRecord restarted(&files, random, kRecord);
  EXPECT_TRUE(*restarted.refused(kToken, *restarted.answer("wrong-pin")));
  EXPECT_FALSE(*restarted.refused(kToken, *restarted.answer("wrong-pin0")));
  EXPECT_EQ(random.reads, 1) << "one key, made once and kept";

  const std::string kept = files.files[kRecord].data + files.files[std::string(kRecord) + ".key"].data;
  EXPECT_EQ(kept.find("wrong-pin"), std::string::npos);
  EXPECT_EQ(kept.find(hex(sha256(bytes("wrong-pin")))), std::string::npos) << "an unkeyed digest can be undone";
  EXPECT_EQ(files.files[std::string(kRecord) + ".key"].mode, 0600u);
  EXPECT_EQ(files.dirs["/data/Velquor"], 0700u);

  // Without a record file, refusals hold for the run, under a key of its own.
  PinRecord runOnly(&files, random, std::nullopt);
  ASSERT_TRUE(runOnly.lock());
  ASSERT_TRUE(runOnly.remember(kToken, *runOnly.answer("wrong-pin")));
  EXPECT_TRUE(*runOnly.refused(kToken, *runOnly.answer("wrong-pin")));
}

// Lines of older forms (a file's or a credential's identity, which changes
// at every start) are read past; the record keeps the newest lines, each once.
TEST(PinRecord, OldLinesAreReadPastAndTheRecordIsBounded) {
  FakeFileSystem files;
  velquor::testing::FakeRandom random;
  files.files[kRecord] = {"v1 30303030 2049 1234 5 1700000000000000000\nv1 ab credential-1d9-10\n", 0600};
  PinRecord r(&files, random, kRecord);
  const auto first = *r.answer("pin-0");
  EXPECT_FALSE(*r.refused(kToken, first));
  const std::size_t extra = 6;
  for (std::size_t i = 0; i < PinRecord::kMaxEntries + extra; ++i)
    ASSERT_TRUE(r.remember(kToken, *r.answer("pin-" + std::to_string(i))));
  ASSERT_TRUE(r.remember(kToken, first));  // again: one line, now the newest
  const std::string text = files.files[kRecord].data;
  EXPECT_EQ(text.find("v1 "), std::string::npos);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), PinRecord::kMaxEntries);
  PinRecord next(&files, random, kRecord);
  EXPECT_TRUE(*next.refused(kToken, first));
  EXPECT_FALSE(*next.refused(kToken, *next.answer("pin-1"))) << "the oldest went";
  EXPECT_TRUE(*next.refused(kToken, *next.answer("pin-" + std::to_string(PinRecord::kMaxEntries + extra - 1))));
}

// A console login that moves the PIN to a new token wins over what a
// running instance saved before it, whatever that instance writes after.
TEST(PinRecord, TheNewestHolderWinsAcrossInstances) {
  FakeFileSystem files;
  velquor::testing::FakeRandom random;
  constexpr const char* kNewToken =
      "Maker\x1fModel\x1f"
      "1111111111111111\x1fSeal";
  PinRecord service(&files, random, kRecord), console(&files, random, kRecord);
  const auto pin = *service.answer("1234");
  ASSERT_TRUE(service.hold(kToken, pin));
  ASSERT_TRUE(console.hold(kNewToken, pin));                       // the move
  ASSERT_TRUE(service.remember(kToken, *service.answer("4321")));  // the service writes again
  ASSERT_TRUE(
      service.hold("Maker\x1fModel\x1f"
                   "2222222222222222\x1fSeal",
                   *service.answer("other")));
  for (PinRecord* r : {&service, &console}) EXPECT_EQ(**r->holder(pin), kNewToken);
  PinRecord next(&files, random, kRecord);
  EXPECT_EQ(**next.holder(pin), kNewToken);
  const std::string text = files.files[kRecord].data;
  EXPECT_EQ(text.find("v2-holder " + text::hexLower(bytes(kToken)) + " " + pin), std::string::npos) << text;
  EXPECT_TRUE(*next.refused(kToken, *next.answer("4321")));
}

// While one instance holds the record, another waits for it (flock).
TEST(PinRecord, TheLockKeepsASecondInstanceWaiting) {
  TempDir dir;
  posix::PosixFileSystem files;
  posix::PosixRandom random;
  const std::string record = dir.path + "/pin-refusals";
  PinRecord a(&files, random, record), b(&files, random, record);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    auto l = a.lock();
    ASSERT_TRUE(l);
    auto again = a.lock();  // shared, not waited for
    ASSERT_TRUE(again);
    held = true;
    std::this_thread::sleep_for(300ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto l = b.lock();
  const auto waited = std::chrono::steady_clock::now() - t0;
  holder.join();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GE(waited, 200ms);
}

// Where the record's folder cannot be made (a sandbox's read-only home), a
// refusal holds for the run and says it could not be kept; a folder that is
// not the user's own is not believed at all.
TEST(PinRecord, AFolderThatCannotBeMadeKeepsRefusalsForTheRunAndAnUntrustedOneFails) {
  FakeFileSystem files;
  velquor::testing::FakeRandom random;
  files.failDirs = true;
  PinRecord r(&files, random, kRecord);
  ASSERT_TRUE(r.lock());
  const auto a = *r.answer("wrong-pin");
  const auto kept = r.remember(kToken, a);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "mkdir /data/Velquor: permission denied");
  EXPECT_TRUE(*r.refused(kToken, a));
  EXPECT_FALSE(*r.refused(kToken, *r.answer("1234")));
  EXPECT_EQ(files.locks, 0);

  FakeFileSystem planted;
  planted.untrusted["/data/Velquor"] = "the folder /data/Velquor belongs to another user";
  PinRecord u(&planted, random, kRecord);
  const auto refused = u.lock();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kUntrusted));
}

// A key others can read would let them undo the record's digests of short
// PINs: refused, on the real file system's rule.
TEST(PinRecord, AKeyOthersCanReadIsRefused) {
  TempDir dir;
  posix::PosixFileSystem files;
  posix::PosixRandom random;
  const std::string record = dir.path + "/pin-refusals";
  std::ofstream(record + ".key") << std::string(64, 'a') << "\n";
  std::filesystem::permissions(record + ".key", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::others_read);
  PinRecord r(&files, random, record);
  const auto a = r.answer("1234");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("open to other users"), std::string::npos) << a.error().message();
}

class PinPolicyTest : public ::testing::Test {
 protected:
  FakeFileSystem files;
  velquor::testing::FakeRandom random;
  FixedClock clock;
  CapturedLines lines;
  Logger log{lines, clock};

  // One run of the program: a policy over the same files as every other.
  std::unique_ptr<PinPolicy> run() {
    auto p = std::make_unique<PinPolicy>(std::make_unique<PinRecord>(&files, random, kRecord),
                                         [](const std::string& id) { return "token " + id; });
    p->setLogger(&log);
    return p;
  }
  static Error wrong() { return Error::system("the PIN for token \"Seal\" was wrong", 0xa0); }
};

const PinToken kSeal{"seal-1", "token \"Seal\""};
const PinToken kCopy{"seal-2", "token \"Seal\""};
const PinSource kFile{"/etc/pin", true};
const PinSource kCredential{"the credential velquor-signer.pin", false};

// What the token says of its PIN decides before any source is read or the
// record locked.
TEST_F(PinPolicyTest, TheTokensOwnFlagsSendNothing) {
  const struct {
    PinFlags says;
    const ErrorKind* kind;
    std::string message;
  } cases[] = {
      {{true, false, false},
       &kPinLocked,
       "the PIN of token \"Seal\" is locked: nothing is sent from /etc/pin until it is unblocked"},
      {{false, true, false},
       &kNeedsUser,
       "the PIN of token \"Seal\" was given wrong since its last good login (one more wrong PIN locks it): nothing "
       "is sent from /etc/pin, so that it cannot lock the token; give the PIN once in a console, then start "
       "velquor-signer again"},
      {{false, false, true},
       &kNeedsUser,
       "the PIN of token \"Seal\" was given wrong since its last good login (few tries are left): nothing is sent "
       "from /etc/pin, so that it cannot lock the token; give the PIN once in a console, then start velquor-signer "
       "again"},
  };
  auto policy = run();
  for (const auto& c : cases) {
    const auto refused = policy->begin(kSeal, c.says, "1234", kFile);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(*c.kind)) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(policy->check(kSeal, c.says, kFile).error().message(), c.message);
  }
  EXPECT_EQ(files.locks, 0);
  EXPECT_EQ(random.reads, 0);
}

// A wrong PIN costs the token one try in all, whatever restarts; another
// PIN is tried; a locked answer holds nothing against the source.
TEST_F(PinPolicyTest, AWrongPinIsSentOnceAndALockedOneIsGivenAgain) {
  {
    auto policy = run();
    auto attempt = policy->begin(kSeal, {}, "1111", kFile);
    ASSERT_TRUE(attempt) << attempt.error().message();
    EXPECT_TRUE(files.locked[std::string(kRecord) + ".lock"]) << "held until the answer is written";
    const Error said = attempt->refused(wrong());
    EXPECT_TRUE(said.is(kNeedsUser));
    EXPECT_EQ(said.code(), 0xa0);
    EXPECT_EQ(said.message(),
              "the PIN for token \"Seal\" was wrong (the PIN in /etc/pin): it is not tried again; mend the file and "
              "start velquor-signer again");
  }
  EXPECT_FALSE(files.locked[std::string(kRecord) + ".lock"]);
  {  // a login PIN and a signature PIN given at once share the lock
    auto policy = run();
    auto login = policy->begin(kSeal, {}, "3333", kFile);
    auto each = policy->begin(kSeal, {}, "4444", kFile);
    ASSERT_TRUE(login && each) << (login ? each.error().message() : login.error().message());
    EXPECT_EQ(files.locks, 2) << "one lock for this run, one for the first";
  }
  for (const auto& source : {kFile, kCredential}) {
    auto policy = run();  // the next start, the same PIN however it came
    const auto again = policy->begin(kSeal, {}, "1111", source);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(kNeedsUser));
    EXPECT_EQ(again.error().message(), "the PIN in " + source.where +
                                           " was refused by token \"Seal\" before: it is not tried again; mend the " +
                                           (source.file ? "file" : "credential") + " and start velquor-signer again");
  }
  auto policy = run();
  EXPECT_TRUE(policy->begin(kCopy, {}, "1111", kFile)) << "another token has not refused it";
  {
    auto changed = policy->begin(kSeal, {}, "2222", kFile);
    ASSERT_TRUE(changed);
    const Error locked = changed->locked(Error::system("the PIN of token \"Seal\" is locked", 0xa4));
    EXPECT_TRUE(locked.is(kPinLocked));
    EXPECT_EQ(locked.message(),
              "the PIN of token \"Seal\" is locked (the PIN in /etc/pin was not checked): it is "
              "given again once the PIN is unblocked");
  }
  EXPECT_TRUE(run()->begin(kSeal, {}, "2222", kFile)) << "nothing held against it";
}

// The PIN goes to the token that took it first and to no other showing the
// same certificate, with one warning per token; a person's login moves it.
TEST_F(PinPolicyTest, APinGoesOnlyToTheTokenThatTookItFirst) {
  {
    auto policy = run();
    auto first = policy->begin(kSeal, {}, "1234", kFile);
    ASSERT_TRUE(first);
    first->taken();
  }
  auto policy = run();
  const std::string held =
      "the PIN in /etc/pin belongs to token seal-1, and token seal-2 is another token: it gets nothing "
      "from the file. Plug in the first, or, to give this one the PIN, log in to it once in a console, without the "
      "PIN file, or remove the v2-holder lines from /data/Velquor/pin-refusals";
  for (int turn = 0; turn < 3; ++turn) {
    const auto other = policy->begin(kCopy, {}, "1234", kFile);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), nullptr) << "waited for, as a missing token is";
    EXPECT_EQ(other.error().message(), held);
  }
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_NE(lines.lines[0].find("level=WARN msg=\"" + held), std::string::npos) << lines.lines[0];
  EXPECT_TRUE(policy->begin(kSeal, {}, "1234", kFile));
  EXPECT_TRUE(policy->begin(kCopy, {}, "5678", kFile)) << "another PIN is another answer";

  ASSERT_TRUE(policy->typedAndTaken(kCopy, "1234"));
  EXPECT_TRUE(run()->begin(kCopy, {}, "1234", kFile));
  EXPECT_FALSE(run()->begin(kSeal, {}, "1234", kFile)) << "moved";
  const auto text = files.files[kRecord].data;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A record that cannot be believed sends nothing.
TEST_F(PinPolicyTest, ARecordOthersCouldChangeSendsNothing) {
  files.untrusted[kRecord] = "the file /data/Velquor/pin-refusals is open to other users";
  const auto refused = run()->begin(kSeal, {}, "1234", kFile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNeedsUser));
  EXPECT_EQ(refused.error().message(),
            "the record of refused PINs: the file /data/Velquor/pin-refusals is open to other users");
}

}  // namespace
}  // namespace velquor::keys
