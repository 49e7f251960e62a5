// The login and the PIN: asked for on the console (or taken from the PIN
// file) only when a login is due, checked against what the token takes,
// tried on the token at most once per answer, and wiped after use.
#include <chrono>
#include <thread>
#include <vector>

#include "core/wipe.hpp"
#include "platform/posix/pkcs11_store_impl.hpp"
#include "platform/posix/posix_util.hpp"

namespace velquor::posix {

using pkcs11::ckError;

namespace {

// What the token says of the PIN's length; nothing when it does not say.
std::optional<std::string> lengthProblem(const CK_TOKEN_INFO& info, std::size_t len, const std::string& token) {
  const CK_ULONG min = info.ulMinPinLen, max = info.ulMaxPinLen;
  const bool saysMax = max != 0 && max != CK_UNAVAILABLE_INFORMATION && max != CK_EFFECTIVELY_INFINITE;
  if (len >= min && (!saysMax || len <= max)) return std::nullopt;
  std::string range = saysMax ? std::to_string(min) + " to " + std::to_string(max) : "at least " + std::to_string(min);
  return "the PIN for " + token + " must be " + range + " bytes long, and this one has " + std::to_string(len) +
         ": no login was tried";
}

bool wrongPin(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

keys::PinFlags flagsOf(const CK_TOKEN_INFO& info) {
  return {(info.flags & CKF_USER_PIN_LOCKED) != 0, (info.flags & CKF_USER_PIN_FINAL_TRY) != 0,
          (info.flags & CKF_USER_PIN_COUNT_LOW) != 0};
}

}  // namespace

Pkcs11Store::Impl::PinView Pkcs11Store::Impl::pinView(const Token& t) {
  PinView v;
  auto info = module.tokenInfo(t.slot());
  if (!info) return v;
  v.read = true;
  v.token = {pkcs11::identity(*info), "token " + text::quote(pkcs11::label(*info))};
  v.flags = flagsOf(*info);
  return v;
}

std::string Pkcs11Store::Impl::described(const std::string& identity) {
  std::vector<std::string> f;
  for (std::size_t at = 0;;) {
    const auto cut = identity.find('\x1f', at);
    f.push_back(identity.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
    if (cut == std::string::npos) break;
    at = cut + 1;
  }
  f.resize(4);
  return "token " + text::quote(f[3]) + " (" + text::printable(f[0]) + " " + text::printable(f[1]) + ", serial " +
         text::printable(f[2]) + ")";
}

// The PIN as the provider's own dialogue: asked for this call only, never
// kept, and never sent when none was typed.
Status Pkcs11Store::Impl::login(Entry& e, CK_USER_TYPE user) {
  Token& t = *e.token;
  auto info = module.tokenInfo(t.slot());
  if (!info) return fail(info.error());
  const std::string token = name(t);
  // Locked for a PIN from a file: waited for under a service manager. A
  // person at the console sees each pass fail until it is unblocked.
  const bool unattended = user == CKU_USER ? pinFile.has_value() : (signPinFile || pinFile);
  if (!unattended && ((info->flags & CKF_USER_PIN_LOCKED) || t.lockedAsAnswered()))
    return fail(Error::system("the PIN of " + token + " is locked", CKR_PIN_LOCKED));
  if (info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    console.writeOut("Enter the PIN for " + text::printable(t.label()) + " on the reader's PIN pad.\n");
    return checkedLogin(e, user, nullptr);
  }
  if (unattended) return loginFromFile(e, *info, user);
  std::string prompt = "PIN for " + text::printable(t.label());
  if (info->flags & CKF_USER_PIN_FINAL_TRY) prompt += " (the last try before the PIN locks)";
  console.writeOut(prompt + ": ");
  const bool quiet = console.inputIsTerminal();
  std::shared_ptr<void> echo;
  if (quiet) echo = console.echoOff();
  std::string pin = input.readLine();
  input.wipeConsumed();
  echo.reset();
  // Ends the prompt's line: the Enter was not shown, or came from a pipe.
  console.writeOut("\n");
  if (pin.empty()) {  // not even a line feed
    if (console.interrupted()) return fail("the PIN prompt was interrupted");
    return fail(Error::system(kNeedsUser,
                              "no PIN can be asked for " + token +
                                  ": the input has ended. Run velquor-signer in a console, or give the PIN in the "
                                  "file that VELQUOR_SIGNER_PIN_FILE names (or the service's credential "
                                  "velquor-signer.pin)",
                              CKR_PIN_INCORRECT));
  }
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  if (pin.empty()) return fail(Error::system("no PIN was given for " + token, CKR_PIN_INCORRECT));
  if (auto problem = lengthProblem(*info, pin.size(), token)) {
    wipe(pin);
    return fail(Error::system(*problem, CKR_PIN_LEN_RANGE));
  }
  auto done = checkedLogin(e, user, &pin);
  // A person at the token gave it this PIN: it holds it now, also for the
  // PIN file (so a PIN moves to a new token). Said only where a PIN file is
  // in use: elsewhere nothing depends on it.
  if (done)
    if (auto kept = pins.typedAndTaken({pkcs11::identity(*info), token}, pin); !kept && log && (pinFile || signPinFile))
      log->warn("couldn't remember which token took the PIN", {{"err", kept.error()}});
  wipe(pin);
  return done;
}

// The PIN file: read at each login the token needs (after a removal, a
// reset, a lost session), used once and wiped, by the rules of the PIN
// policy: never sent again to a token that refused it, never to a token
// other than the one that took it, and never once the token says a try was
// lost, so that a file can never lock a token.
Status Pkcs11Store::Impl::loginFromFile(Entry& e, const CK_TOKEN_INFO& info, CK_USER_TYPE user) {
  const std::string token = name(*e.token);
  const std::string& file = user == CKU_CONTEXT_SPECIFIC && signPinFile ? *signPinFile : *pinFile;
  const keys::PinToken who{pkcs11::identity(info), token};
  const keys::PinSource source{file, true};
  const keys::PinFlags says = flagsOf(info);
  if (auto ok = pins.check(who, says, source); !ok) return ok;
  auto pin = readFileAs(file, FileTrust::Private);
  if (!pin) return fail(Error::system(kNeedsUser, "the PIN file: " + pin.error().message(), CKR_PIN_INCORRECT));
  // One line: the line feed an editor adds is not part of the PIN.
  if (!pin->empty() && pin->back() == '\n') pin->pop_back();
  if (!pin->empty() && pin->back() == '\r') pin->pop_back();
  if (pin->empty()) return fail(Error::system(kNeedsUser, "the PIN file " + file + " is empty", CKR_PIN_INCORRECT));
  auto attempt = pins.begin(who, says, *pin, source);
  if (!attempt) {
    wipe(*pin);
    return fail(attempt.error());
  }
  if (auto problem = lengthProblem(info, pin->size(), token)) {
    wipe(*pin);
    return fail(Error::system(kNeedsUser, *problem + " (the PIN in " + file + ")", CKR_PIN_LEN_RANGE));
  }
  // Read again now the record is held: another instance, waited for at the
  // lock, may have spent a try with a PIN of its own meanwhile.
  const auto now = pinView(*e.token);
  if (auto ok = attempt->still(now.seen(), now.flags); !ok) {
    wipe(*pin);
    return ok;
  }
  auto done = checkedLogin(e, user, &*pin, &*attempt);
  wipe(*pin);
  if (done) {
    attempt->taken();
    return done;
  }
  const auto rv = static_cast<CK_RV>(done.error().code());
  if (rv == CKR_PIN_LOCKED) return fail(attempt->locked(done.error()));
  if (wrongPin(rv)) return fail(attempt->refused(done.error()));
  return done;
}

// One C_Login. A token that went away and came back since its session was
// opened (OpenSC still answers C_GetSessionInfo on the old session, so the
// login is the first call to notice) is found again, and the same answer
// goes to the token that is there now (a PIN from a file only if that is
// the token it was cleared for). Until the reader service has seen
// the card come back, OpenSC answers a login on the new session as removed
// too, without sending the PIN: it is given again after a short wait, so
// an answer typed once is not lost to the timing of a poll.
Status Pkcs11Store::Impl::checkedLogin(Entry& e, CK_USER_TYPE user, std::string* pin,
                                       const keys::PinPolicy::Attempt* cleared) {
  Token& t = *e.token;
  const std::string was = name(t);
  const auto call = [&] { return pkcs11::rvOf(module.login(t.session(), user, pin)); };
  CK_RV rv = call();
  if (user == CKU_USER) {
    constexpr std::chrono::milliseconds kSettle[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                                     std::chrono::milliseconds(700)};
    // A device error may come after the token checked the PIN: it is not
    // sent again on the strength of it (the next login reads the flags).
    for (std::size_t round = 0; round < std::size(kSettle) && pkcs11::gone(rv) && rv != CKR_DEVICE_ERROR; ++round) {
      std::this_thread::sleep_for(kSettle[round]);
      lost(t);
      auto back = reconnect(e);
      if (!back && round + 1 == std::size(kSettle)) return back;
      // Found by its certificate: a token in its place that is another, or
      // one that cannot say what it is, gets nothing of a PIN meant for
      // this one, nor does one whose flags now say a try was lost.
      if (back && cleared) {
        const auto now = pinView(t);
        if (!now.read || now.token.identity != t.identity() || t.identity() != cleared->identity()) {
          lost(t);
          return fail(Error::system(was + " was removed, and " + (now.read ? name(t) : std::string("a token")) +
                                        ", another token showing the same certificate or one that cannot say "
                                        "which it is, came back in its place (C_Login: " +
                                        pkcs11::rvName(rv) + ")",
                                    static_cast<std::int64_t>(rv)));
        }
        if (auto ok = cleared->still(now.seen(), now.flags); !ok) return ok;
      }
      if (back) rv = call();
    }
  }
  if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER)) {
    t.objectsChanged();  // the login shows the private objects
    return {};
  }
  const std::string token = name(t);
  if (pkcs11::gone(rv)) {
    lost(t);
    return fail(Error::system(token + " was removed: plug it in (C_Login: " + pkcs11::rvName(rv) + ")",
                              static_cast<std::int64_t>(rv)));
  }
  if (rv == CKR_PIN_LOCKED) {
    t.answeredLocked();
    return fail(Error::system("the PIN of " + token + " is locked", rv));
  }
  if (rv == CKR_FUNCTION_CANCELED) return fail(Error::system("the PIN entry for " + token + " was cancelled", rv));
  if (rv == CKR_PIN_LEN_RANGE)
    return fail(Error::system("the PIN for " + token + " has a length the token does not take", rv));
  if (pkcs11::serviceLost(rv)) t.serviceLost();  // found afresh at the next signature
  if (rv != CKR_PIN_INCORRECT) return fail(ckError("C_Login", rv));
  std::string msg = "the PIN for " + token + " was wrong";
  if (auto info = module.tokenInfo(t.slot())) {
    if (info->flags & CKF_USER_PIN_LOCKED) {
      t.answeredLocked();
      msg += ", and the PIN is now locked";
    } else if (info->flags & CKF_USER_PIN_FINAL_TRY)
      msg += ": one more wrong PIN locks it";
    else if (info->flags & CKF_USER_PIN_COUNT_LOW)
      msg += ": the token says few tries are left";
  }
  return fail(Error::system(msg, rv));
}

}  // namespace velquor::posix
