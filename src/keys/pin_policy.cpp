#include "keys/pin_policy.hpp"

#include <algorithm>
#include <sstream>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace velquor::keys {
namespace {

// One line each: "v2 TOKEN-HEX ANSWER-HEX" for a refusal, "v2-holder
// TOKEN-HEX ANSWER-HEX" for the token that took the answer. Older lines (a
// file's or a credential's identity, which changes at every start under
// systemd and at every write on Windows) are read past: they never stood for
// an answer.
constexpr std::string_view kVersion = "v2";
constexpr std::string_view kHolder = "v2-holder";
constexpr std::size_t kKeyBytes = 32;

std::string hexOf(std::string_view s) {
  return text::hexLower({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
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

}  // namespace

PinRecord::PinRecord(OwnFiles* files, RandomSource& random, std::optional<std::string> path)
    : files_(files), random_(random), path_(files ? std::move(path) : std::nullopt) {}

std::string PinRecord::folder() const {
  const auto cut = path_->find_last_of("/\\");
  return cut == std::string::npos ? "." : path_->substr(0, cut);
}

Result<std::shared_ptr<void>> PinRecord::lock() {
  if (auto held = held_.lock()) return held;
  if (!path_) return std::shared_ptr<void>(std::make_shared<int>(0));
  if (auto made = files_->createDirs(folder(), 0700); !made) {
    if (made.error().is(kUntrusted)) return fail(made.error());
    // A folder that cannot be made (a sandbox's read-only home) holds no
    // record yet: refusals are kept for this run, as before there was one,
    // and each says it could not be kept.
    unkept_ = made.error();
    path_.reset();
    return std::shared_ptr<void>(std::make_shared<int>(0));
  }
  auto held = files_->lockFile(*path_ + ".lock");
  if (!held) return fail(held.error());
  held_ = *held;
  return std::move(*held);
}

// Read under the private-file rule, made under the lock when it is not there.
Result<SecretBytes> PinRecord::key() {
  const auto fresh = [&]() -> Result<SecretBytes> {
    SecretBytes k(kKeyBytes);
    if (auto filled = random_.fill(k); !filled) return fail(filled.error());
    return k;
  };
  if (!path_) {
    if (runKey_.empty()) {
      auto k = fresh();
      if (!k) return fail(k.error());
      runKey_ = std::move(*k);
    }
    return runKey_;
  }
  const std::string file = *path_ + ".key";
  auto text = files_->readPrivateFile(file);
  if (text) {
    std::string_view hex = *text;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
    auto k = hex.size() == 2 * kKeyBytes ? decodeHex<SecretBytes>(hex) : std::nullopt;
    wipe(*text);
    if (!k) return fail("the key of the refused PINs' record, " + file + ", is damaged: remove it");
    return std::move(*k);
  }
  if (!text.error().is(kNotFound)) return fail(text.error());
  auto k = fresh();
  if (!k) return fail(k.error());
  std::string hex = text::hexLower(*k);
  auto written = files_->replaceFile(file, hex, 0600);
  wipe(hex);
  if (!written) return fail(written.error());
  return std::move(*k);
}

Result<std::string> PinRecord::answer(std::string_view pin) {
  auto k = key();
  if (!k) return fail(Error::wrap("the key of the refused PINs' record", k.error()));
  auto mac = hmacSha256(*k, {reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()});
  std::string hex = text::hexLower(mac);
  wipe(mac.data(), mac.size());
  return hex;
}

Result<std::vector<PinRecord::Entry>> PinRecord::load() {
  std::vector<Entry> out;
  if (!path_) return out;
  auto text = files_->readOwnFile(*path_);
  if (!text) {  // not written yet: nothing refused
    if (text.error().is(kNotFound)) return out;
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

Result<std::vector<PinRecord::Entry>> PinRecord::known() {
  auto all = load();
  if (!all) return fail(all.error());
  all->insert(all->end(), unsaved_.begin(), unsaved_.end());
  return all;
}

Result<PinRecord::Standing> PinRecord::look(const std::string& token, const std::string& answer) {
  auto all = known();
  if (!all) return fail(all.error());
  Standing out;
  const Entry refusal{hexOf(token), answer};
  out.refused = std::find(all->begin(), all->end(), refusal) != all->end();
  for (auto it = all->rbegin(); it != all->rend() && !out.holder; ++it)
    if (it->held && it->answer == answer) out.holder = decodeHex<std::string>(it->token).value_or("");
  return out;
}

Result<bool> PinRecord::refused(const std::string& token, const std::string& answer) {
  auto s = look(token, answer);
  if (!s) return fail(s.error());
  return s->refused;
}

Status PinRecord::remember(const std::string& token, const std::string& answer) {
  return keep({hexOf(token), answer, false});
}

Result<std::optional<std::string>> PinRecord::holder(const std::string& answer) {
  auto s = look("", answer);
  if (!s) return fail(s.error());
  return s->holder;
}

Status PinRecord::hold(const std::string& token, const std::string& answer) {
  return keep({hexOf(token), answer, true});
}

Status PinRecord::keep(const Entry& e) {
  // An answer has one holder: a new one replaces the last.
  const auto replaced = [&](const Entry& x) { return x == e || (e.held && x.held && x.answer == e.answer); };
  std::erase_if(unsaved_, replaced);
  unsaved_.push_back(e);  // the newest last
  if (unkept_) return fail(*unkept_);
  if (!path_) return {};
  // Only what this run has not saved yet goes on top of the file's lines:
  // a line another instance wrote since (a console login that moved the
  // PIN) is newer than anything this run saved before it.
  auto all = load();
  if (!all) return fail(all.error());
  for (const auto& mine : unsaved_)
    std::erase_if(*all, [&](const Entry& x) { return x == mine || (mine.held && x.held && x.answer == mine.answer); });
  all->insert(all->end(), unsaved_.begin(), unsaved_.end());
  if (auto made = files_->createDirs(folder(), 0700); !made) return made;
  // The newest last, each once; past the cap the oldest go.
  std::vector<Entry> kept;
  for (auto it = all->rbegin(); it != all->rend() && kept.size() < kMaxEntries; ++it)
    if (std::find(kept.begin(), kept.end(), *it) == kept.end()) kept.push_back(*it);
  std::reverse(kept.begin(), kept.end());
  std::string text;
  for (const auto& r : kept) text += std::string(r.held ? kHolder : kVersion) + " " + r.token + " " + r.answer + "\n";
  if (auto written = files_->replaceFile(*path_, text, 0600); !written) return written;
  unsaved_.clear();
  return {};
}

PinPolicy::PinPolicy(std::unique_ptr<PinRecord> record, Describe describe, bool consoleMovesPin)
    : record_(std::move(record)), describe_(std::move(describe)), consoleMovesPin_(consoleMovesPin) {}

std::string PinPolicy::mend(const PinSource& s) const {
  return s.file ? "mend the file and start velquor-signer again" : "mend the credential and start velquor-signer again";
}

Status PinPolicy::check(const PinToken& token, const PinFlags& says, const PinSource& source) const {
  if (says.locked)
    return fail(Error(kPinLocked, "the PIN of " + token.name + " is locked: nothing is sent from " + source.where +
                                      " until it is unblocked"));
  if (says.finalTry || says.countLow) {
    const char* what = says.finalTry ? "one more wrong PIN locks it" : "few tries are left";
    return fail(Error(kNeedsUser, "the PIN of " + token.name + " was given wrong since its last good login (" + what +
                                      "): nothing is sent from " + source.where +
                                      ", so that it cannot lock the token; give the PIN once in a console, then "
                                      "start velquor-signer again"));
  }
  return {};
}

Result<PinPolicy::Attempt> PinPolicy::begin(const PinToken& token, const PinFlags& says, std::string_view pin,
                                            const PinSource& source) {
  if (auto ok = check(token, says, source); !ok) return fail(ok.error());
  const auto recordError = [](const Error& why) {
    return fail(Error(kNeedsUser, "the record of refused PINs: " + why.message()));
  };
  // Held until the token's answer is written: another instance started at
  // the same time waits here, then finds the refusal and sends nothing.
  auto held = record_->lock();
  if (!held) return recordError(held.error());
  auto answer = record_->answer(pin);
  if (!answer) return recordError(answer.error());
  const auto standing = record_->look(token.identity, *answer);
  if (!standing) return recordError(standing.error());
  if (standing->refused)
    return fail(Error(kNeedsUser, "the PIN in " + source.where + " was refused by " + token.name +
                                      " before: it is not tried again; " + mend(source)));
  // The PIN goes to the token that took it first, and to no other that
  // shows the same certificate: whoever plugs in a token must not learn it.
  const auto& holder = standing->holder;
  if (holder && *holder != token.identity) {
    std::vector<std::string> moves;
    if (consoleMovesPin_)
      moves.push_back(std::string("log in to it once in a console, without the ") +
                      (source.file ? "PIN file" : "credential"));
    if (record_->path()) moves.push_back("remove the v2-holder lines from " + *record_->path());
    std::string msg = "the PIN in " + source.where + " belongs to " + describe_(*holder) + ", and " +
                      describe_(token.identity) + " is another token: it gets nothing from the " +
                      (source.file ? "file" : "credential") + ". Plug in the first";
    if (!moves.empty())
      msg += ", or, to give this one the PIN, " + moves[0] + (moves.size() > 1 ? ", or " + moves[1] : "");
    if (log_ && warnedHolders_.insert(token.identity).second) log_->warn(msg);
    return fail(Error(msg));
  }
  return Attempt(*this, std::move(*held), token, source, std::move(*answer), holder.has_value());
}

void PinPolicy::Attempt::taken() {
  if (holds_) return;
  if (auto kept = policy_->record_->hold(token_.identity, answer_); !kept && policy_->log_)
    policy_->log_->warn("couldn't remember which token took the PIN", {{"err", kept.error()}});
  holds_ = true;
}

Error PinPolicy::Attempt::refused(const Error& why) {
  std::string kept;
  if (auto r = policy_->record_->remember(token_.identity, answer_); !r)
    kept = " (it could not be remembered for the next start: " + r.error().message() + ")";
  return Error::system(
      kNeedsUser,
      why.message() + " (the PIN in " + source_.where + "): it is not tried again; " + policy_->mend(source_) + kept,
      why.code());
}

Error PinPolicy::Attempt::locked(const Error& why) {
  return Error::system(kPinLocked,
                       why.message() + " (the PIN in " + source_.where +
                           " was not checked): it is given again once the PIN is unblocked",
                       why.code());
}

Status PinPolicy::Attempt::still(const PinToken* now, const PinFlags& says) const {
  if (!now)
    return fail(Error("what " + token_.name + " says of itself could not be read again: nothing is sent from " +
                      source_.where));
  if (now->identity != token_.identity)
    return fail(Error(policy_->describe_(now->identity) + " is in the place of " + policy_->describe_(token_.identity) +
                      ", which the PIN in " + source_.where + " was cleared for: it gets nothing from it"));
  return policy_->check(*now, says, source_);
}

Status PinPolicy::typedAndTaken(const PinToken& token, std::string_view pin) {
  auto held = record_->lock();
  if (!held) return fail(held.error());
  auto answer = record_->answer(pin);
  if (!answer) return fail(answer.error());
  // Not written again at each login while it already holds it.
  if (auto now = record_->holder(*answer); now && *now == token.identity) return {};
  return record_->hold(token.identity, *answer);
}

}  // namespace velquor::keys
