#include "platform/posix/pin_refusals.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

constexpr const char* kToken = "Maker\x1fModel\x1f" "0000000000000000\x1fSeal";

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return text::hexLower(d);
}

// An answer is known by what it holds, under a key of the user's that
// outlives the run: the same PIN however often its file is written anew,
// in this run or the next; another PIN or another token is a new answer.
TEST(PinRefusals, AnAnswerIsKnownByItsContentAcrossRunsAndNeverStoredInTheClear) {
  TempDir dir;
  const std::string record = dir.path + "/Velquor/pin-refusals";
  {
    PinRefusals first(record);
    auto held = first.lock();
    ASSERT_TRUE(held) << held.error().message();
    const auto wrong = first.answer("wrong-pin");
    ASSERT_TRUE(wrong) << wrong.error().message();
    ASSERT_TRUE(first.remember(kToken, *wrong));
    EXPECT_TRUE(*first.refused(kToken, *first.answer("wrong-pin")));
    EXPECT_FALSE(*first.refused(kToken, *first.answer("1234")));
    EXPECT_FALSE(*first.refused("Maker\x1fModel\x1f" "0000000000000000\x1fOther", *wrong)) << "another token";
  }
  PinRefusals restarted(record);
  EXPECT_TRUE(*restarted.refused(kToken, *restarted.answer("wrong-pin")));
  EXPECT_FALSE(*restarted.refused(kToken, *restarted.answer("wrong-pin0")));

  const std::string kept = slurp(record) + slurp(record + ".key");
  // The PIN is not hex, so no digest or key can hold it by chance.
  EXPECT_EQ(kept.find("wrong-pin"), std::string::npos);
  EXPECT_EQ(kept.find(sha256Hex("wrong-pin")), std::string::npos) << "an unkeyed digest can be undone";
  EXPECT_EQ(std::filesystem::status(record + ".key").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Without a record file, refusals hold for the run, under a key of its own.
  PinRefusals runOnly(std::nullopt);
  ASSERT_TRUE(runOnly.lock());
  ASSERT_TRUE(runOnly.remember(kToken, *runOnly.answer("wrong-pin")));
  EXPECT_TRUE(*runOnly.refused(kToken, *runOnly.answer("wrong-pin")));
}

// Lines of the older form (a file's identity, which systemd changes at
// every start) are read past; the record keeps the newest lines, each once.
TEST(PinRefusals, OldLinesAreReadPastAndTheRecordIsBounded) {
  TempDir dir;
  const std::string record = dir.path + "/pin-refusals";
  std::ofstream(record) << "v1 30303030 2049 1234 5 1700000000000000000\n";
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  PinRefusals r(record);
  const auto first = *r.answer("pin-0");
  EXPECT_FALSE(*r.refused(kToken, first));
  const std::size_t extra = 6;
  for (std::size_t i = 0; i < PinRefusals::kMaxEntries + extra; ++i) ASSERT_TRUE(r.remember(kToken, *r.answer("pin-" + std::to_string(i))));
  ASSERT_TRUE(r.remember(kToken, first));  // again: one line, now the newest
  const std::string text = slurp(record);
  EXPECT_EQ(text.find("v1 "), std::string::npos);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), PinRefusals::kMaxEntries);
  PinRefusals next(record);
  EXPECT_TRUE(*next.refused(kToken, first));
  EXPECT_FALSE(*next.refused(kToken, *next.answer("pin-1"))) << "the oldest went";
  EXPECT_TRUE(*next.refused(kToken, *next.answer("pin-" + std::to_string(PinRefusals::kMaxEntries + extra - 1))));
}

// While one instance holds the record, another waits for it.
TEST(PinRefusals, TheLockKeepsASecondInstanceWaiting) {
  TempDir dir;
  const std::string record = dir.path + "/pin-refusals";
  PinRefusals a(record), b(record);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    auto l = a.lock();
    ASSERT_TRUE(l);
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
// refusal holds for the run and says it could not be kept.
TEST(PinRefusals, AFolderThatCannotBeMadeKeepsRefusalsForTheRun) {
  // sysfs makes no folder for anyone, root included.
  PinRefusals r("/sys/velquor-test/Velquor/pin-refusals");
  ASSERT_TRUE(r.lock());
  const auto a = *r.answer("wrong-pin");
  const auto kept = r.remember(kToken, a);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("mkdir /sys/velquor-test"), std::string::npos) << kept.error().message();
  EXPECT_TRUE(*r.refused(kToken, a));
  EXPECT_FALSE(*r.refused(kToken, *r.answer("1234")));
}

// A key or folder that others could have made is not believed.
TEST(PinRefusals, AKeyOthersCanReadIsRefused) {
  TempDir dir;
  const std::string record = dir.path + "/pin-refusals";
  std::ofstream(record + ".key") << std::string(64, 'a') << "\n";
  std::filesystem::permissions(record + ".key", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::others_read);
  PinRefusals r(record);
  const auto a = r.answer("1234");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("open to other users"), std::string::npos) << a.error().message();
}

}  // namespace
}  // namespace velquor::posix
