#include "support/fake_store.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace velquor::testing {
namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string utf8(const char16_t* s) {
  if (!s) return "NULL";
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);  // the names used are ASCII
  return '"' + out + '"';
}

std::size_t number(const keys::CertContext* c) { return reinterpret_cast<std::size_t>(c); }

}  // namespace

ScriptedStore::~ScriptedStore() {
  for (const auto& e : script_) ADD_FAILURE() << "expected call not made: " << e.call;
}

ScriptedStore& ScriptedStore::expect(std::string call, StoreAnswer answer) {
  script_.push_back({std::move(call), std::move(answer)});
  return *this;
}

StoreAnswer ScriptedStore::failing(std::int64_t code, std::string message) {
  StoreAnswer a;
  a.ok = false;
  a.error = Error::system(std::move(message), code);
  return a;
}

ScriptedStore& ScriptedStore::walk(const std::vector<std::optional<StoreAnswer>>& keys) {
  for (std::size_t k = 1; k <= keys.size(); ++k) {
    StoreAnswer next;
    next.context = k;
    expect("enumCertificates(store=7, prev=" + std::to_string(k - 1) + ")", next);
    if (!keys[k - 1]) continue;
    expect("acquirePrivateKey(ctx=" + std::to_string(k) + ", flags=0x20041)", *keys[k - 1]);
    const auto& a = *keys[k - 1];
    if (a.ok || a.error.code() == keys::kNteSilentContext) {
      StoreAnswer dup;
      dup.context = 100 + k;
      expect("duplicateCertificate(ctx=" + std::to_string(k) + ")", dup);
    }
  }
  return expect("enumCertificates(store=7, prev=" + std::to_string(keys.size()) + ")");
}

StoreAnswer ScriptedStore::take(const std::string& call) {
  if (script_.empty()) {
    ADD_FAILURE() << "unexpected call: " << call;
    return failing(1, "unexpected call");
  }
  Expected e = std::move(script_.front());
  script_.pop_front();
  if (e.call != call) {
    ADD_FAILURE() << "call out of turn: " << call << "\n  expected: " << e.call;
    return failing(1, "unexpected call");
  }
  return e.answer;
}

Result<keys::Handle> ScriptedStore::openSystemStore(const char16_t* name) {
  auto a = take("openSystemStore(" + utf8(name) + ")");
  if (!a.ok) return fail(a.error);
  return a.handle;
}

const keys::CertContext* ScriptedStore::enumCertificates(keys::Handle store, const keys::CertContext* prev) {
  auto a = take("enumCertificates(store=" + std::to_string(store) + ", prev=" + std::to_string(number(prev)) + ")");
  return ctx(a.context);
}

der::View ScriptedStore::encoded(const keys::CertContext* c) {
  const std::size_t k = number(c);
  if (k == 0 || k > certs.size()) {
    ADD_FAILURE() << "encoded bytes of an unknown context " << k;
    return {};
  }
  return certs[k - 1];
}

const keys::CertContext* ScriptedStore::duplicateCertificate(const keys::CertContext* c) {
  return ctx(take("duplicateCertificate(ctx=" + std::to_string(number(c)) + ")").context);
}

Result<keys::AcquiredKey> ScriptedStore::acquirePrivateKey(const keys::CertContext* c, std::uint32_t flags) {
  auto a = take("acquirePrivateKey(ctx=" + std::to_string(number(c)) + ", flags=" + hex(flags) + ")");
  if (!a.ok) return fail(a.error);
  return a.key;
}

std::uint32_t ScriptedStore::ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                                            std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                                            std::uint32_t flags) {
  auto a = take("ncryptSignHash(key=" + std::to_string(key) + ", padding=" + (padding ? utf8(padding->alg) : "NULL") +
                ", digest=" + text::hexLower(digest) + ", out=" + (out ? "buffer" : "NULL") +
                ", outLen=" + std::to_string(outLen) + ", flags=" + hex(flags) + ")");
  if (a.status != 0) return a.status;
  *resultLen = a.length;
  if (out && !a.output.empty()) std::memcpy(out, a.output.data(), std::min<std::size_t>(a.output.size(), outLen));
  return 0;
}

Result<keys::Handle> ScriptedStore::cryptCreateHash(keys::Handle prov, std::uint32_t alg, keys::Handle key,
                                                    std::uint32_t flags) {
  auto a = take("cryptCreateHash(prov=" + std::to_string(prov) + ", alg=" + hex(alg) + ", key=" + std::to_string(key) +
                ", flags=" + hex(flags) + ")");
  if (!a.ok) return fail(a.error);
  return a.handle;
}

Status ScriptedStore::cryptSetHashParam(keys::Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) {
  auto a = take("cryptSetHashParam(hash=" + std::to_string(hash) + ", param=" + std::to_string(param) +
                ", value=" + text::hexLower(value) + ", flags=" + hex(flags) + ")");
  if (!a.ok) return fail(a.error);
  return {};
}

Status ScriptedStore::cryptSignHash(keys::Handle hash, std::uint32_t keySpec, const char16_t* description,
                                    std::uint32_t flags, std::uint8_t* out, std::uint32_t* len) {
  auto a = take("cryptSignHash(hash=" + std::to_string(hash) + ", keySpec=" + std::to_string(keySpec) +
                ", description=" + utf8(description) + ", flags=" + hex(flags) + ", out=" + (out ? "buffer" : "NULL") +
                ", len=" + std::to_string(*len) + ")");
  if (!a.ok) return fail(a.error);
  if (out && !a.output.empty()) std::memcpy(out, a.output.data(), std::min<std::size_t>(a.output.size(), *len));
  *len = a.length;
  return {};
}

void ScriptedStore::cryptDestroyHash(keys::Handle hash) { take("cryptDestroyHash(hash=" + std::to_string(hash) + ")"); }

Status ScriptedStore::dropCachedKey(const keys::CertContext* c) {
  auto a = take("dropCachedKey(ctx=" + std::to_string(number(c)) + ")");
  if (!a.ok) return fail(a.error);
  return {};
}

// The PIN is written out as the call's argument: these are test PINs, and
// the exact text (its conversion to UTF-16 included) is what is checked.
std::uint32_t ScriptedStore::ncryptSetPin(keys::Handle key, const char16_t* pin) {
  std::string shown;
  for (const char16_t* c = pin; *c; ++c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, *c < 0x80 ? "%c" : "\\u%04x", static_cast<unsigned>(*c));
    shown += buf;
  }
  return take("ncryptSetPin(key=" + std::to_string(key) + ", pin=" + shown + ")").status;
}

Status ScriptedStore::cryptSetPin(keys::Handle prov, std::uint32_t param, const char* pin) {
  auto a = take("cryptSetPin(prov=" + std::to_string(prov) + ", param=" + std::to_string(param) + ", pin=" + pin + ")");
  if (!a.ok) return fail(a.error);
  return {};
}

Result<std::optional<keys::UnattendedPin>> FakePins::loginPin() {
  ++reads;
  if (unreadable) return fail(*unreadable);
  if (!pin) return std::optional<keys::UnattendedPin>{};
  return std::optional<keys::UnattendedPin>(keys::UnattendedPin{SecretText(*pin), source, identity});
}

Result<bool> FakePins::refused(const std::string& token, const std::string& id) {
  return std::find(refusals.begin(), refusals.end(), std::pair(token, id)) != refusals.end();
}

Status FakePins::remember(const std::string& token, const std::string& id) {
  refusals.emplace_back(token, id);
  return {};
}

}  // namespace velquor::testing
