#include "service/signer_client.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/calendar.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "keys/store.hpp"

namespace velquor::signer {

const ErrorKind kRefused{"refused"};

Error ErrRefused() {
  return Error(kRefused, "Velquor refused the key: make a new one in Settings \xE2\x86\x92 Invoicing");
}

namespace {

using Json = nlohmann::ordered_json;

std::string trimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The reader quotes all it read of the failing token, which may be nearly
// the whole answer; its first bytes place the fault well enough, and the log
// line stays a line.
std::string jsonError(std::string_view what) {
  constexpr std::string_view kMarker = "; last read: '";
  constexpr std::size_t kQuoted = 64;
  const auto at = what.find(kMarker);
  if (at == std::string_view::npos || what.size() - (at + kMarker.size()) <= kQuoted + 1) return std::string(what);
  auto cut = at + kMarker.size() + kQuoted;
  while ((static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  return std::string(what.substr(0, cut)) + "...'";
}

}  // namespace

namespace {

// The list read as it streams by, straight into the requests: no document
// tree, so a list at the limit costs little beyond its text. Every rule of
// the whole reading holds: a reader error wins over a type error, and of
// type errors the first is said.
class RequestReader final : public nlohmann::json_sax<Json> {
 public:
  // cut: the input was cut just after its elements-th element; the
  // reader's error at that point, with every one of them read, is the
  // list's end.
  struct Cut {
    std::size_t at, elements;
  };
  // out: where the requests go; none: they are only counted (a check).
  // inList: the input is one element of the list.
  RequestReader(std::vector<SigningRequest>* out, std::optional<Cut> cut, bool inList = false)
      : out_(out), cut_(cut), at_(inList ? At::List : At::Top) {}

  Status result() const {
    if (syntax_) return fail(*syntax_);
    if (wrongType_) return fail(*wrongType_);
    return {};
  }

  bool null() override { return value("null", nullptr, true, false); }
  bool boolean(bool) override { return value("bool", nullptr, false, false); }
  bool number_integer(number_integer_t) override { return value("number", nullptr, false, false); }
  bool number_unsigned(number_unsigned_t) override { return value("number", nullptr, false, false); }
  bool number_float(number_float_t, const string_t&) override { return value("number", nullptr, false, false); }
  bool string(string_t& s) override { return value("string", &s, false, false); }
  bool binary(binary_t&) override { return value("binary", nullptr, false, false); }
  bool start_object(std::size_t) override {
    if (!skip_ && at_ == At::List) {
      take();
      at_ = At::Request;
      return true;
    }
    return value("object", nullptr, false, true);
  }
  bool key(string_t& name) override {
    if (skip_ || at_ != At::Request) return true;
    // Names match regardless of case; the two cannot be confused.
    const bool isId = text::equalFold(name, "id");
    field_ = isId ? &SigningRequest::ID : text::equalFold(name, "digest") ? &SigningRequest::Digest : nullptr;
    member_ = isId ? "id" : "digest";
    return true;
  }
  bool end_object() override {
    if (skip_)
      --skip_;
    else
      at_ = At::List;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!skip_ && at_ == At::Top) {
      at_ = At::List;
      return true;
    }
    return value("array", nullptr, false, true);
  }
  bool end_array() override {
    if (skip_)
      --skip_;
    else
      at_ = At::Done;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // An element of the wrong type is not taken, and is the error to say.
    const bool end =
        cut_ && position >= cut_->at && at_ == At::List && !skip_ && (taken_ == cut_->elements || wrongType_);
    if (!end) syntax_ = jsonError(e.what());
    return false;
  }

 private:
  enum class At { Top, List, Request, Done };
  // A value where one is read: the list, a request, or a request's member.
  bool value(const char* type, std::string* text, bool isNull, bool container) {
    if (skip_) {
      skip_ += container;
      return true;
    }
    switch (at_) {
      case At::Top:
        if (!isNull) wrong(std::string("json: cannot unmarshal ") + type + " into a list of requests");
        break;
      case At::List:
        if (isNull)
          take();
        else
          wrong(std::string("json: cannot unmarshal ") + type + " into a request");
        break;
      case At::Request:
        if (field_ && text) {
          if (out_) out_->back().*field_ = std::move(*text);
        } else if (field_ && !isNull)  // null leaves the field as it is
          wrong(std::string("json: cannot unmarshal ") + type + " into field " + member_ + " of type string");
        field_ = nullptr;
        break;
      case At::Done: break;
    }
    if (container) skip_ = 1;
    return true;
  }
  void take() {
    ++taken_;
    if (out_) out_->emplace_back();
  }
  void wrong(std::string why) {
    if (!wrongType_) wrongType_ = std::move(why);
  }

  std::vector<SigningRequest>* out_;
  std::optional<Cut> cut_;
  At at_;
  std::size_t taken_ = 0;
  int skip_ = 0;  // how deep inside a value nobody reads
  std::string SigningRequest::*field_ = nullptr;
  const char* member_ = "";
  std::optional<std::string> syntax_, wrongType_;
};

// The top-level array's elements as spans of the body, each to the comma or
// bracket that ends it at depth zero (outside strings); closed when the
// array's own bracket came, else it was cut inside the element after the
// last span. Nothing when the body is not an array.
struct Elements {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  bool closed = false;
};
std::optional<Elements> scanElements(std::string_view body) {
  const auto space = [&](std::size_t i) {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = space(0);
  if (i >= body.size() || body[i] != '[') return std::nullopt;
  Elements e;
  ++i;
  for (bool first = true;; first = false) {
    i = space(i);
    if (i >= body.size()) return e;
    if (first && body[i] == ']') {
      e.closed = true;
      return e;
    }
    const std::size_t start = i;
    int depth = 0;
    bool inString = false, ended = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (inString) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if (depth == 0 && (c == ',' || c == ']')) {
        ended = true;
        break;
      }
    }
    if (!ended) return e;  // cut inside this element
    e.spans.emplace_back(start, i);
    if (body[i++] == ']') {
      e.closed = true;
      return e;
    }
  }
}

Status check(std::string_view body, std::optional<RequestReader::Cut> cut) {
  RequestReader reader(nullptr, cut);
  (void)Json::sax_parse(body.begin(), body.end(), &reader);
  return reader.result();
}

}  // namespace

Result<RequestStream> RequestStream::open(std::string body, bool atLimit) {
  RequestStream r;
  auto elements = scanElements(body);
  if (atLimit && elements && !elements->closed) {
    // Nothing whole to sign, now or at any later pass that gets the same.
    if (elements->spans.empty())
      return fail("the list of pending documents was longer than 1 MiB, and its first request did not end within it");
    const std::size_t kept = elements->spans.back().second;
    if (auto ok = check(std::string_view(body).substr(0, kept), RequestReader::Cut{kept, elements->spans.size()}); !ok)
      return fail(ok.error());
    r.cut_ = true;
  } else {
    if (auto ok = check(body, std::nullopt); !ok) return fail(ok.error());
    if (!elements) elements.emplace();  // null: no requests
  }
  r.spans_ = std::move(elements->spans);
  r.body_ = std::move(body);
  return r;
}

std::vector<SigningRequest> RequestStream::next(std::size_t n) {
  std::vector<SigningRequest> out;
  out.reserve(std::min(n, spans_.size() - at_));
  for (; at_ < spans_.size() && out.size() < n; ++at_) {
    const auto [from, to] = spans_[at_];
    // Checked whole before: each element reads as it did then.
    RequestReader reader(&out, std::nullopt, true);
    (void)Json::sax_parse(body_.begin() + static_cast<std::ptrdiff_t>(from),
                          body_.begin() + static_cast<std::ptrdiff_t>(to), &reader);
  }
  return out;
}

Result<std::vector<SigningRequest>> decodeRequests(std::string_view body) {
  auto list = RequestStream::open(std::string(body), false);
  if (!list) return fail(list.error());
  return list->next(list->size());
}

Result<RequestList> decodeRequestList(std::string_view body, bool atLimit) {
  auto list = RequestStream::open(std::string(body), atLimit);
  if (!list) return fail(list.error());
  const bool cut = list->cut();
  return RequestList{list->next(list->size()), cut};
}

Status Client::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<Payload>& payload, const Decoder& target) const {
  HttpRequest req;
  req.method = method;
  if (payload) {
    std::string body = "{";
    for (std::size_t i = 0; i < payload->size(); ++i) {
      if (i) body += ',';
      body += json::quoteString((*payload)[i].first) + ":" + json::quoteString((*payload)[i].second);
    }
    body += '}';
    req.body = std::move(body);
  }
  req.url = trimRightSlashes(opts_.Server) + "/api" + std::string(path);
  req.authorization = opts_.Token.header();
  req.headers.emplace_back("Accept", "application/json");
  if (payload) req.headers.emplace_back("Content-Type", "application/json");

  if (!opts_.Http) return fail("no HTTP transport");
  auto res = opts_.Http->send(ctx, req);
  if (!res) return fail(res.error());
  if (res->body.size() > kMaxBody) res->body.resize(kMaxBody);

  if (res->status == 401 || res->status == 403) return fail(ErrRefused());
  if (res->status < 300) {
    if (target && !res->body.empty()) return target(res->body);
    return {};
  }
  return fail(std::string(method) + " " + std::string(path) + ": " + std::to_string(res->status) + " " +
              std::string(text::trimSpace(res->body)));
}

Status Register(const Context& ctx, const Certificate& cert, Options opts) {
  const Client c(std::move(opts));
  return c.call(ctx, "PUT", "/v1/invoicing/signer/certificate", Payload{{"certificate", base64::encode(cert.der)}},
                nullptr);
}

PassResult Once(const Context& ctx, Signer& signer, Options opts) {
  RandomSource* random = opts.Random;
  const Client c(std::move(opts));
  std::optional<RequestStream> list;
  auto listed = c.call(ctx, "GET", "/v1/invoicing/signer/requests", std::nullopt, [&](std::string& body) -> Status {
    // An answer at the limit was cut there: a backlog of any size is
    // signed a limit's worth at a time.
    const bool atLimit = body.size() >= kMaxBody;
    auto opened = RequestStream::open(std::move(body), atLimit);
    if (!opened) return fail(opened.error());
    list = std::move(*opened);
    return {};
  });
  if (!listed) return {0, std::move(listed)};
  if (!list) return {0, {}};  // an empty answer: nothing pending
  const bool cut = list->cut();
  if (cut && opts.Log)
    opts.Log->warn("the list of pending documents was longer than 1 MiB",
                   {{"documents", static_cast<std::int64_t>(list->size())}});

  int done = 0;
  // A slice at a time, so only the list's text is held whole.
  constexpr std::size_t kSlice = 256;
  for (auto slice = list->next(kSlice); !slice.empty(); slice = list->next(kSlice))
    for (const auto& req : slice) {
      const auto digest = base64::decode(req.Digest);
      if (!digest || digest->size() != 32) return {done, fail("document " + req.ID + ": bad digest")};
      if (!random) return {done, fail("no random source")};
      auto sig = signer.Sign(*random, *digest, Hash::Sha256);
      if (!sig) return {done, wrapped("the token didn't sign", sig.error()), false, true};
      auto posted = c.call(ctx, "POST", "/v1/invoicing/signer/requests/" + text::percentEncodeSegment(req.ID),
                           Payload{{"signature", base64::encode(*sig)}}, nullptr);
      if (!posted) return {done, std::move(posted)};
      ++done;
      if (opts.Manager) opts.Manager->alive();
    }
  return {done, {}, cut};
}

bool waitAlive(const Context& ctx, Timer& timer, std::chrono::nanoseconds interval, ServiceManager* manager) {
  if (!manager || !manager->present()) return timer.wait(ctx, interval);
  // A long interval is waited in slices, each told as alive, so that a
  // watchdog shorter than -every never ends a run that only waits. A
  // reload ends the wait, as it ends one slice.
  const auto every = std::max(manager->aliveEvery(), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  const auto asked = ctx.reloads();
  for (auto left = interval; left > std::chrono::nanoseconds::zero(); left -= every) {
    if (timer.wait(ctx, std::min(left, every))) return true;
    if (ctx.reloads() != asked) return false;
    if (left > every) manager->alive();
  }
  return false;
}

namespace {

// The caller's key, lent for a run that keeps one key throughout.
class Lent final : public Signer {
 public:
  explicit Lent(Signer& s) : s_(s) {}
  PublicKey Public() const override { return s_.Public(); }
  Result<der::Bytes> Sign(RandomSource& rand, der::View digest, Hash hash) override {
    return s_.Sign(rand, digest, hash);
  }

 private:
  Signer& s_;
};

class OneKey final : public KeySource {
 public:
  OneKey(Signer& s, const Certificate& c) : s_(s), c_(c) {}
  Result<KeyAndCertificate> open() override { return KeyAndCertificate{std::make_unique<Lent>(s_), c_}; }

 private:
  Signer& s_;
  const Certificate& c_;
};

}  // namespace

Status Run(const Context& ctx, Signer& signer, const Certificate& cert, Options opts) {
  OneKey source(signer, cert);
  auto first = source.open();
  return Run(ctx, source, std::move(*first), std::move(opts));
}

Status Run(const Context& ctx, KeySource& source, KeyAndCertificate key, Options opts) {
  const auto interval = opts.Every == std::chrono::nanoseconds::zero() ? kDefaultEvery : opts.Every;
  Logger& log = *opts.Log;
  ContextTimer fallback;
  Timer& timer = opts.Wait ? *opts.Wait : fallback;
  NoServiceManager none;
  ServiceManager& manager = opts.Manager ? *opts.Manager : none;
  const bool store = source.choosesAgain();
  const auto wallNow = [&]() -> std::optional<std::int64_t> {
    if (!opts.Clock) return std::nullopt;
    return opts.Clock->now().unixMillis / 1000;
  };
  bool registered = false;
  bool locked = false;   // the PIN was locked at the last look
  bool refused = false;  // the key was refused at the last look
  std::uint64_t reloadsSeen = ctx.reloads();
  // The store's choice: when it was made last, whether its key failed at
  // the last pass, why nothing signs meanwhile (no certificate the store
  // shows can), and the last reason a choice failed while the one before
  // signed on. From either source: a new certificate not yet registered.
  std::optional<std::int64_t> choseAt = wallNow();
  bool keyFailedLast = false;
  bool registerAgain = false;
  std::optional<std::string> waitingFor;
  std::optional<std::string> choiceSaid;
  // From kExpiryWarning before the certificate's end, and after it: said at
  // the start, when it ends, and once a day; and in every status meanwhile.
  // A plain value and a flag rather than an optional: mingw's g++ at -O2
  // takes an optional's read here for an uninitialised one.
  bool expirySaid = false;
  std::int64_t expirySaidAt = 0;
  bool expirySaidExpired = false;
  const auto expiry = [&]() -> std::string {
    const auto now = wallNow();
    if (!now) return {};
    const Certificate& cert = key.certificate;
    const bool expired = *now > cert.notAfter;
    // A store's certificate past its end no longer signs: the wait for
    // another says so.
    if (expired && store) return {};
    if (!expired && cert.notAfter - *now > std::chrono::seconds(kExpiryWarning).count()) return {};
    const std::string until = formatDateTimeUtc(cert.notAfter);
    if (!expirySaid || expired != expirySaidExpired || *now - expirySaidAt >= 86'400 || *now < expirySaidAt) {
      if (expired)
        log.warn("the certificate has expired", {{"certificate", nameString(cert.subject)},
                                                 {"valid until", until},
                                                 {"to do", "renew it, then reload velquor-signer"}});
      else
        log.warn("the certificate expires soon", {{"certificate", nameString(cert.subject)}, {"valid until", until}});
      expirySaid = true;
      expirySaidAt = *now;
      expirySaidExpired = expired;
    }
    return (expired ? "; the certificate expired on " : "; the certificate expires on ") + until;
  };
  // A console run ends on a refusal (the key is then forgotten). A service
  // keeps the key and looks again now and then, saying once what to do:
  // nobody may be there to start it again.
  const auto keyRefused = [&](const Error& e, std::chrono::nanoseconds& wait) -> bool {
    if (!manager.present()) return false;
    if (!refused) log.error(e.message());
    manager.status(e.message() + kRefusedRemedy);
    refused = true;
    registered = false;  // registered afresh once the key is taken
    wait = std::max(interval, std::chrono::duration_cast<std::chrono::nanoseconds>(kRefusedLookEvery));
    return true;
  };
  // The key and certificate found again. Another certificate is registered
  // before it signs; until then, and when none is found, the one before
  // signs on while it can. False when the run must end (a refused key at a
  // console).
  const auto chooseAgain = [&](bool reload, std::chrono::nanoseconds& wait, Status& end) -> bool {
    const auto now = wallNow();
    if (now) choseAt = *now;
    const bool keyFailed = keyFailedLast;
    keyFailedLast = registerAgain = false;
    const bool ended = store && now && *now > key.certificate.notAfter;
    auto chosen = source.open();
    if (!chosen) {
      const std::string why = chosen.error().message();
      if (reload) log.error("couldn't reload", {{"err", chosen.error()}});
      if (ended || waitingFor || (keyFailed && chosen.error().is(keys::kNoCertificate))) {
        // Nothing that may sign: no pass until the store shows one.
        if (waitingFor != why) log.warn(why);
        waitingFor = why;
      } else if (!reload && choiceSaid != why) {
        log.warn("couldn't choose the certificate again: signing on with the one before", {{"err", chosen.error()}});
        choiceSaid = why;
      }
      return true;
    }
    choiceSaid.reset();
    if (chosen->certificate.der == key.certificate.der) {
      // The store's key is kept (a session, a login); files read again give the same pair.
      if (!store) key.signer = std::move(chosen->signer);
      if (waitingFor) log.info("signing again", {{"certificate", nameString(key.certificate.subject)}});
      waitingFor.reset();
      if (reload)
        log.info("reloaded: the certificate is unchanged", {{"certificate", nameString(key.certificate.subject)}});
      return true;
    }
    if (auto r = Register(ctx, chosen->certificate, opts); !r) {
      registerAgain = true;
      if (r.error().is(kRefused)) {
        if (!keyRefused(r.error(), wait)) {
          end = std::move(r);
          return false;
        }
      } else {
        log.error("couldn't register the new certificate: signing on with the one before",
                  {{"certificate", nameString(chosen->certificate.subject)}, {"err", r.error()}});
      }
      return true;
    }
    key = std::move(*chosen);
    log.info("signing with", {{"certificate", nameString(key.certificate.subject)},
                              {"valid until", formatDateUtc(key.certificate.notAfter)}});
    registered = true;
    refused = false;
    waitingFor.reset();
    expirySaid = false;
    return true;
  };
  for (;;) {
    auto wait = interval;
    manager.alive();
    const bool reload = ctx.reloads() != reloadsSeen;
    reloadsSeen = ctx.reloads();
    const auto now = wallNow();
    // Hourly by the wall clock; a clock set back makes it now rather than
    // an hour after the time it was set back from.
    const bool due = now && choseAt && (*now - *choseAt >= kChooseAgainEvery.count() || *now < *choseAt);
    // A new certificate whose registration failed is tried again at the
    // next turn, from files as from a store.
    if (reload || registerAgain ||
        (store && (keyFailedLast || waitingFor || due || (now && *now > key.certificate.notAfter)))) {
      if (reload) manager.reloading();
      Status end;
      const bool goOn = chooseAgain(reload, wait, end);
      if (reload) manager.ready();
      if (!goOn) return end;
    }
    const std::string ending = expiry();
    if (waitingFor) manager.status("waiting for the token: " + *waitingFor);
    if (!registered && !waitingFor) {
      if (auto r = Register(ctx, key.certificate, opts); !r) {
        if (r.error().is(kRefused)) {
          if (!keyRefused(r.error(), wait)) return r;
        } else {
          log.error("couldn't reach Velquor", {{"err", r.error()}});
          manager.status("couldn't reach Velquor: " + r.error().message());
        }
      } else {
        log.info("connected", {{"certificate", nameString(key.certificate.subject)}});
        manager.status("connected" + ending);
        registered = true;
        refused = false;
      }
    }
    if (registered && !waitingFor) {
      auto pass = Once(ctx, *key.signer, opts);
      const bool nowLocked = !pass.status && pass.status.error().is(kPinLocked);
      if (nowLocked && manager.present()) {
        // A lockout may end by itself and a look sends nothing: a service
        // waits for it, looking now and then, rather than stopping.
        if (!locked)
          log.warn(
              "the PIN is locked: nothing is sent until it is unblocked (or its lockout ends); looking again "
              "every 10 minutes",
              {{"err", pass.status.error()}});
        manager.status(pass.status.error().message() +
                       ": unblock it, or wait for its lockout to end; looking again every 10 minutes");
        wait = std::max(interval, std::chrono::duration_cast<std::chrono::nanoseconds>(kLockedLookEvery));
      } else if (!pass.status && pass.status.error().is(kRefused) && keyRefused(pass.status.error(), wait)) {
        // the key kept, and looked at again after the wait below
      } else if (!pass.status) {
        if (pass.status.error().is(kRefused) || pass.status.error().is(kNeedsUser) || nowLocked) return pass.status;
        log.error("signing", {{"err", pass.status.error()}});
        manager.status("the last pass signed " + std::to_string(pass.count) +
                       " documents, then failed: " + pass.status.error().message());
        // A store's key that failed may be gone (the token out, the
        // certificate renewed and the old one removed): chosen again.
        if (pass.keyFailed) keyFailedLast = true;
      } else {
        if (pass.count > 0) log.info("signed", {{"documents", pass.count}});
        manager.status("connected; the last pass signed " + std::to_string(pass.count) + " documents" + ending);
        // The rest of a cut list is waiting: the next pass starts at once.
        // A pass that stopped on an error waits, so a bad document at the
        // head of a long list never makes a busy loop.
        if (pass.more) wait = std::chrono::nanoseconds::zero();
      }
      locked = nowLocked;
    }
    // A reload asked for during the pass is taken before any wait.
    if (wait == std::chrono::nanoseconds::zero() || ctx.reloads() != reloadsSeen) {
      if (ctx.cancelled()) return {};
      continue;
    }
    if (waitAlive(ctx, timer, wait, opts.Manager)) return {};
  }
}

}  // namespace velquor::signer
