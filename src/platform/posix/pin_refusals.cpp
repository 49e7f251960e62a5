#include "platform/posix/pin_refusals.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>

#include "core/text.hpp"
#include "platform/posix/system_posix.hpp"

namespace velquor::posix {
namespace {

// One line each: "v2 TOKEN-HEX ANSWER-HEX" for a refusal, "v2-holder
// TOKEN-HEX ANSWER-HEX" for the token that took the answer. Lines of v1 (the
// file's device, inode, size and time) are read past: such an identity
// changes at every start under systemd, so it never stood for an answer.
constexpr std::string_view kVersion = "v2";
constexpr std::string_view kHolder = "v2-holder";
constexpr std::size_t kKeyBytes = 32;

std::string hexOf(std::string_view s) {
  return text::hexLower({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<SecretBytes> randomKey() {
  SecretBytes k(kKeyBytes);
  if (auto filled = PosixRandom().fill(k); !filled) return fail(filled.error());
  return k;
}

// Lower-case hex into bytes; nothing when it is not that.
template <class Bytes>
std::optional<Bytes> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int v = 0;
    for (const char c : s.substr(2 * i, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out[i] = static_cast<typename Bytes::value_type>(v);
  }
  return out;
}

// The record's key, as its file holds it.
std::optional<SecretBytes> fromHex(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (s.size() != 2 * kKeyBytes) return std::nullopt;
  return decodeHex<SecretBytes>(s);
}

}  // namespace

Result<PinRefusals::Lock> PinRefusals::lock() {
  if (!path_) return Lock();
  const std::string dir = folderOf(*path_);
  if (auto made = makeDirs(dir, 0700); !made) {
    const auto code = made.error().code();
    if (code != EROFS && code != EACCES && code != EPERM) return fail(made.error());
    // A folder that cannot be made (a sandbox's read-only home) holds no
    // record yet: refusals are kept for this run, as before there was one,
    // and each says it could not be kept.
    unkept_ = made.error();
    path_.reset();
    return Lock();
  }
  if (auto own = checkOwnFolder(dir); !own) return fail(own.error());
  const std::string file = *path_ + ".lock";
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(sysError("open", file));
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(sysError("lock", file));
  return Lock(std::move(fd));
}

// Read under the private-file rule, made under the lock when it is not there.
Result<SecretBytes> PinRefusals::key() {
  if (!path_) {
    if (runKey_.empty()) {
      auto k = randomKey();
      if (!k) return fail(k.error());
      runKey_ = std::move(*k);
    }
    return runKey_;
  }
  const std::string file = *path_ + ".key";
  auto text = readPrivateFile(file);
  if (text) {
    auto k = fromHex(*text);
    wipe(*text);
    if (!k) return fail("the key of the refused PINs' record, " + file + ", is damaged: remove it");
    return std::move(*k);
  }
  if (text.error().code() != ENOENT) return fail(text.error());
  auto k = randomKey();
  if (!k) return fail(k.error());
  std::string hex = text::hexLower(*k);
  auto written = replaceFileAtomically(file, hex, 0600);
  wipe(hex);
  if (!written) return fail(written.error());
  return std::move(*k);
}

Result<std::string> PinRefusals::answer(std::string_view pin) {
  auto k = key();
  if (!k) return fail(Error::wrap("the key of the refused PINs' record", k.error()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), k->data(), static_cast<int>(k->size()), reinterpret_cast<const unsigned char*>(pin.data()),
            pin.size(), mac, &len))
    return fail("HMAC-SHA-256 failed");
  std::string hex = text::hexLower({mac, len});
  wipe(mac, sizeof mac);
  return hex;
}

Result<std::vector<PinRefusals::Entry>> PinRefusals::load() {
  std::vector<Entry> out;
  if (!path_) return out;
  auto text = readOwnFile(*path_);
  if (!text) {  // neither the folder nor the file there yet: nothing refused
    if (text.error().code() == ENOENT) return out;
    return fail(text.error());
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string version;
    Entry e;
    if (!(words >> version >> e.token >> e.answer) || (version != kVersion && version != kHolder))
      continue;  // an older or later version, or damaged: not ours to read
    e.held = version == kHolder;
    out.push_back(e);
  }
  return out;
}

Result<bool> PinRefusals::refused(const std::string& token, const std::string& answer) {
  const Entry want{hexOf(token), answer};
  if (std::find(thisRun_.begin(), thisRun_.end(), want) != thisRun_.end()) return true;
  auto all = load();
  if (!all) return fail(all.error());
  return std::find(all->begin(), all->end(), want) != all->end();
}

Status PinRefusals::remember(const std::string& token, const std::string& answer) {
  return keep({hexOf(token), answer, false});
}

Result<std::optional<std::string>> PinRefusals::holder(const std::string& answer) {
  auto all = load();
  if (!all) return fail(all.error());
  all->insert(all->end(), thisRun_.begin(), thisRun_.end());
  for (auto it = all->rbegin(); it != all->rend(); ++it)
    if (it->held && it->answer == answer)
      return std::optional<std::string>(decodeHex<std::string>(it->token).value_or(""));
  return std::optional<std::string>();
}

Status PinRefusals::hold(const std::string& token, const std::string& answer) {
  return keep({hexOf(token), answer, true});
}

Status PinRefusals::keep(const Entry& e) {
  // An answer has one holder: a new one replaces the last.
  const auto replaced = [&](const Entry& x) { return x == e || (e.held && x.held && x.answer == e.answer); };
  std::erase_if(thisRun_, replaced);
  thisRun_.push_back(e);  // the newest last
  if (unkept_) return fail(*unkept_);
  if (!path_) return {};
  auto all = load();
  if (!all) return fail(all.error());
  std::erase_if(*all, replaced);
  all->insert(all->end(), thisRun_.begin(), thisRun_.end());
  if (auto made = makeDirs(folderOf(*path_), 0700); !made) return made;
  if (auto own = checkOwnFolder(folderOf(*path_)); !own) return own;
  // The newest last, each once; past the cap the oldest go.
  std::vector<Entry> kept;
  for (auto it = all->rbegin(); it != all->rend() && kept.size() < kMaxEntries; ++it)
    if (std::find(kept.begin(), kept.end(), *it) == kept.end()) kept.push_back(*it);
  std::reverse(kept.begin(), kept.end());
  std::string text;
  for (const auto& r : kept) text += std::string(r.held ? kHolder : kVersion) + " " + r.token + " " + r.answer + "\n";
  return replaceFileAtomically(*path_, text, 0600);
}

}  // namespace velquor::posix
