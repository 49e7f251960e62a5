/*
 * Exercises FileKeySecrets on real folders: protect turns a secret into prefixed text, and
 * unprotect recovers it with the key kept in the folder's signer.key. Instances share no state
 * except through that file, so the same folder means the same key and a different folder a
 * different one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/posix_util.hpp"
#include "platform/posix/secrets_posix.hpp"
#include "support/temp_dir.hpp"

namespace velquor::posix {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::TempDir;

TEST(FileKeySecrets, RoundTripsWithoutTheSecretInTheStoredForm) {
  TempDir dir;
  FileKeySecrets secrets(dir.path + "/Velquor");
  const std::string key = "vq_live_0123456789abcdef";
  auto sealed = secrets.protect(key);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("protected:v1:"));
  EXPECT_EQ(sealed->find(key), std::string::npos);
  EXPECT_TRUE(secrets.isProtected(*sealed));
  EXPECT_FALSE(secrets.isProtected(key));
  EXPECT_EQ(*secrets.unprotect(*sealed), key);
  EXPECT_NE(*secrets.protect(key), *sealed);  // a fresh nonce every time
  EXPECT_EQ(fileMode(dir.path + "/Velquor"), 0700u);
  EXPECT_EQ(fileMode(dir.path + "/Velquor/signer.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir.path + "/Velquor/signer.key"), 32u);

  // Another instance over the same folder uses the same key.
  FileKeySecrets again(dir.path + "/Velquor");
  EXPECT_EQ(*again.unprotect(*sealed), key);
}

TEST(FileKeySecrets, RefusesWhatItCannotVouchFor) {
  TempDir dir;
  FileKeySecrets secrets(dir.path + "/mine");
  const auto sealed = *secrets.protect("k");
  FileKeySecrets other(dir.path + "/theirs");
  ASSERT_TRUE(other.protect("x"));  // makes a different key
  EXPECT_FALSE(other.unprotect(sealed));

  std::string tampered = sealed;
  // Swapping to B when the character is already A guarantees a change, and the length and prefix
  // stay the same, so the refusal comes from the altered body.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secrets.unprotect(tampered));
  // The right prefix is not enough: a malformed body and an empty one both give an error.
  EXPECT_FALSE(secrets.unprotect("protected:v1:%%%"));
  EXPECT_FALSE(secrets.unprotect("protected:v1:"));

  // With no folder there is nowhere to keep a key, so protect fails instead of returning the
  // secret unsealed.
  FileKeySecrets none(std::nullopt);
  EXPECT_FALSE(none.protect("k"));
  FileKeySecrets fresh(dir.path + "/empty");
  EXPECT_FALSE(fresh.unprotect(sealed));  // no key file: nothing is created to read it
  EXPECT_FALSE(fs::exists(dir.path + "/empty"));
}

}  // namespace
}  // namespace velquor::posix
