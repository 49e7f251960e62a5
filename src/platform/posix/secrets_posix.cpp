/*
 * Turns a secret into prefixed base64 text and back, using a key file that the first protect
 * creates. Both directions share one layout, nonce then ciphertext then tag, and both authenticate
 * kAad, so changing either makes values already stored unreadable. unprotect never creates a key,
 * since a new one could not open an old value. Each cipher step runs only if the one before
 * succeeded.
 */
#include "platform/posix/secrets_posix.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/base64.hpp"
#include "core/wipe.hpp"
#include "platform/posix/openssl_error.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {
namespace {

constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
// Binds a ciphertext to its purpose, so it cannot be passed off as another secret.
constexpr std::string_view kAad = "velquor-signer access key";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Status check(int ok, const char* call) {
  if (ok != 1) return fail(opensslError(call));
  return {};
}

}  // namespace

bool FileKeySecrets::isProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

Result<der::Bytes> FileKeySecrets::key(bool create) {
  if (!dir_) return fail("no data directory for the protection key");
  const std::string path = *dir_ + "/signer.key";
  // Another user's folder or key would let that user read the access key.
  if (auto own = checkOwnFolder(*dir_); !own && own.error().code() != ENOENT) return fail(own.error());
  if (auto existing = readFileAs(path, FileTrust::Private)) {
    // The length is noted and the bytes copied before the text is wiped. A key of the wrong length
    // is an error and is not replaced, because a new key would end all hope of reading values made
    // under the old one.
    const bool whole = existing->size() == kKeyBytes;
    der::Bytes bytes(existing->begin(), existing->end());
    wipe(*existing);
    if (!whole) return fail("the protection key " + path + " is damaged");
    return bytes;
  } else if (!create || existing.error().code() != ENOENT) {
    // Only a file that does not exist leads on to a new key; one that is unreadable or fails the
    // trust check stops here.
    return fail(existing.error());
  }
  if (auto made = makeDirs(*dir_, 0700); !made) return fail(made.error());
  // Checked again because the first check lets a missing folder pass, and it may have come into
  // being since.
  if (auto own = checkOwnFolder(*dir_); !own) return fail(own.error());
  der::Bytes fresh(kKeyBytes);
  if (auto ok = check(RAND_bytes(fresh.data(), static_cast<int>(fresh.size())), "RAND_bytes"); !ok)
    return fail(ok.error());
  // Linked into place, not renamed: a key another copy made first wins.
  const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  auto file = TempFile::write(path, bytes, 0600);
  if (!file) return fail(file.error());
  if (auto linked = file->linkNew(); !linked) {
    // Another process linked its key first, so that one is read and the fresh one dropped. With
    // create false the call cannot come back to this point.
    if (linked.error().code() == EEXIST) return key(false);
    return fail(linked.error());
  }
  return fresh;
}

Result<std::string> FileKeySecrets::protect(std::string_view secret) {
  auto k = key(true);
  if (!k) return fail(Error::wrap("protecting the key", k.error()));
  // A 20-byte secret takes 12 + 20 + 16 = 48 bytes: nonce at 0, ciphertext at 12, tag at 32.
  der::Bytes out(kNonceBytes + secret.size() + kTagBytes);
  // A new nonce for every call: repeating one under the same key would break GCM's secrecy and its
  // authentication.
  if (auto ok = check(RAND_bytes(out.data(), kNonceBytes), "RAND_bytes"); !ok) return fail(ok.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(opensslError("EVP_CIPHER_CTX_new"));
  int len = 0;
  auto* ct = out.data() + kNonceBytes;
  Status s =
      check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), out.data()), "EVP_EncryptInit_ex");
  // With no output buffer the bytes are only authenticated, not encrypted; unprotect must feed in
  // the same ones before the ciphertext.
  if (s)
    s = check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())),
              "EVP_EncryptUpdate");
  if (s)
    s = check(EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                static_cast<int>(secret.size())),
              "EVP_EncryptUpdate");
  // GCM needs no padding, so this writes no bytes and only completes the tag, which can be fetched
  // only afterwards.
  if (s) s = check(EVP_EncryptFinal_ex(ctx.get(), ct + len, &len), "EVP_EncryptFinal_ex");
  if (s)
    s = check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + secret.size()),
              "EVP_CIPHER_CTX_ctrl");
  OPENSSL_cleanse(k->data(), k->size());
  if (!s) return fail(s.error());
  return std::string(kPrefix) + base64::encode(out);
}

Result<std::string> FileKeySecrets::unprotect(std::string_view stored) {
  if (!isProtected(stored)) return fail("not a protected value");
  auto blob = base64::decode(stored.substr(kPrefix.size()));
  // Also keeps the subtraction below from wrapping: at least 28 bytes are needed, and exactly 28
  // stand for an empty secret.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return fail("the protected value is damaged");
  auto k = key(false);
  if (!k) return fail(k.error());
  const std::size_t n = blob->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(opensslError("EVP_CIPHER_CTX_new"));
  int len = 0;
  Status s =
      check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), blob->data()), "EVP_DecryptInit_ex");
  if (s)
    s = check(EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())),
              "EVP_DecryptUpdate");
  if (s)
    s = check(EVP_DecryptUpdate(ctx.get(), out, &len, blob->data() + kNonceBytes, static_cast<int>(n)),
              "EVP_DecryptUpdate");
  // The expected tag has to be set before the final call, which compares it.
  if (s)
    s = check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, blob->data() + kNonceBytes + n),
              "EVP_CIPHER_CTX_ctrl");
  // Fails alike for another key, altered bytes or a different kAad. The queue is cleared so that
  // OpenSSL's entry does not turn up in a later, unrelated error.
  if (s && EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    ERR_clear_error();
    s = fail("the protected value does not belong to this user's key");
  }
  OPENSSL_cleanse(k->data(), k->size());
  if (!s) {
    // The decrypted bytes were written before the tag was checked, so on failure they are erased
    // and never returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(s.error());
  }
  return plain;
}

}  // namespace velquor::posix
