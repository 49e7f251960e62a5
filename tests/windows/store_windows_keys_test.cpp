// The Windows store over a strict fake of its crypt32, ncrypt and advapi32
// functions: the CNG path (Wine cannot persist an NCrypt key, so no store
// certificate there has one), the PIN of a run without a person, and the
// key acquired again after its token went away, with each call's order,
// arguments and flags asserted. Every call the script does not expect is a
// fault; so is a context or store left unfreed, or freed twice.
// windows.h first: the others build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>
#include <ncrypt.h>
#include <wincred.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "acl_files.hpp"
#include "core/text.hpp"
#include "credential.hpp"
#include "platform/windows/store_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/win_error.hpp"
#include "store_certs.hpp"

namespace velquor::windows {
namespace {

// What a call gives back.
struct Answer {
  bool ok = true;
  DWORD error = 0;             // the last error, when not ok
  std::uintptr_t handle = 0;   // a hash, or the key acquired
  DWORD keySpec = 0;           // acquire
  SECURITY_STATUS status = 0;  // the NCrypt calls
  DWORD length = 0;            // the length reported
  der::Bytes output;           // written when a buffer is given
};

Answer failing(DWORD code) {
  Answer a;
  a.ok = false;
  a.error = code;
  return a;
}
Answer acquired(std::uintptr_t key, DWORD keySpec) {
  Answer a;
  a.handle = key;
  a.keySpec = keySpec;
  return a;
}
Answer reports(DWORD length, der::Bytes output = {}) {
  Answer a;
  a.length = length;
  a.output = std::move(output);
  return a;
}
Answer status(DWORD code) {
  Answer a;
  a.status = static_cast<SECURITY_STATUS>(code);
  return a;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

const auto kStore = reinterpret_cast<HCERTSTORE>(7);

// Context k (from 1) holds certs[k-1]; its duplicate is context 100+k.
struct Fake {
  std::vector<der::Bytes> certs;
  std::map<int, CERT_CONTEXT> contexts;
  std::deque<std::pair<std::string, Answer>> script;
  std::multiset<int> live;  // duplicates not freed yet
  int storesOpen = 0;
  // The card a CNG key is on, as NCryptGetProperty(SmartCardGuid) answers
  // at any time (none: NTE_NOT_FOUND, as a soft key's provider); each ask
  // counted.
  std::optional<GUID> card;
  int cardAsks = 0;

  void reset(std::vector<der::Bytes> shown) {
    certs = std::move(shown);
    contexts.clear();
    for (std::size_t k = 1; k <= certs.size(); ++k) {
      for (const int n : {static_cast<int>(k), static_cast<int>(100 + k)}) {
        CERT_CONTEXT& c = contexts[n];
        c.dwCertEncodingType = X509_ASN_ENCODING;
        c.pbCertEncoded = certs[k - 1].data();
        c.cbCertEncoded = static_cast<DWORD>(certs[k - 1].size());
      }
    }
  }
  PCCERT_CONTEXT ctx(int n) { return n == 0 ? nullptr : &contexts.at(n); }
  int number(PCCERT_CONTEXT c) const {
    for (const auto& [n, ctx] : contexts)
      if (&ctx == c) return n;
    ADD_FAILURE() << "a context the fake never gave";
    return -1;
  }
  void expect(std::string call, Answer a = {}) { script.emplace_back(std::move(call), std::move(a)); }
  // The next answer, when the call is the one expected; else a failure.
  Answer take(const std::string& call) {
    if (script.empty()) {
      ADD_FAILURE() << "unexpected call: " << call;
      return failing(ERROR_CALL_NOT_IMPLEMENTED);
    }
    auto [want, answer] = std::move(script.front());
    script.pop_front();
    if (want != call) {
      ADD_FAILURE() << "call out of turn: " << call << "\n  expected: " << want;
      return failing(ERROR_CALL_NOT_IMPLEMENTED);
    }
    if (!answer.ok) ::SetLastError(answer.error);
    return answer;
  }
  // The calls of a walk over contexts 1..n with the silent acquisitions in
  // between; keys[k-1] says what the k-th gives (none: not asked).
  // Duplicates follow the acquisitions that find a key.
  void walk(const std::vector<std::optional<Answer>>& keys) {
    expect("CertOpenSystemStoreW(prov=0, name=MY)");
    for (std::size_t k = 1; k <= keys.size(); ++k) {
      expect("CertEnumCertificatesInStore(prev=" + std::to_string(k - 1) + ")");
      if (!keys[k - 1]) continue;
      expect("CryptAcquireCertificatePrivateKey(ctx=" + std::to_string(k) + ", flags=0x20041)", *keys[k - 1]);
      if (keys[k - 1]->ok || keys[k - 1]->error == static_cast<DWORD>(NTE_SILENT_CONTEXT))
        expect("CertDuplicateCertificateContext(ctx=" + std::to_string(k) + ")");
    }
    expect("CertEnumCertificatesInStore(prev=" + std::to_string(keys.size()) + ")");
  }
};

Fake gFake;

HCERTSTORE WINAPI fakeOpen(HCRYPTPROV_LEGACY prov, LPCWSTR name) {
  auto a = gFake.take("CertOpenSystemStoreW(prov=" + std::to_string(prov) + ", name=" + utf8(name) + ")");
  if (!a.ok) return nullptr;
  ++gFake.storesOpen;
  return kStore;
}
BOOL WINAPI fakeClose(HCERTSTORE store, DWORD flags) {
  if (store != kStore || flags != 0 || gFake.storesOpen == 0) ADD_FAILURE() << "CertCloseStore of a store not open";
  --gFake.storesOpen;
  return TRUE;
}
PCCERT_CONTEXT WINAPI fakeEnum(HCERTSTORE store, PCCERT_CONTEXT prev) {
  if (store != kStore || gFake.storesOpen == 0) ADD_FAILURE() << "CertEnumCertificatesInStore on a store not open";
  const int p = prev ? gFake.number(prev) : 0;
  gFake.take("CertEnumCertificatesInStore(prev=" + std::to_string(p) + ")");
  const int next = p + 1;
  return next <= static_cast<int>(gFake.certs.size()) ? gFake.ctx(next) : nullptr;
}
PCCERT_CONTEXT WINAPI fakeDuplicate(PCCERT_CONTEXT c) {
  const int n = gFake.number(c);
  gFake.take("CertDuplicateCertificateContext(ctx=" + std::to_string(n) + ")");
  gFake.live.insert(100 + n);
  return gFake.ctx(100 + n);
}
BOOL WINAPI fakeFree(PCCERT_CONTEXT c) {
  const auto it = gFake.live.find(gFake.number(c));
  if (it == gFake.live.end()) {
    ADD_FAILURE() << "CertFreeCertificateContext of a context not held";
    return FALSE;
  }
  gFake.live.erase(it);
  return TRUE;
}
BOOL WINAPI fakeSetProperty(PCCERT_CONTEXT c, DWORD prop, DWORD flags, const void* data) {
  auto a = gFake.take("CertSetCertificateContextProperty(ctx=" + std::to_string(gFake.number(c)) + ", prop=" +
                      std::to_string(prop) + ", flags=" + hex(flags) + ", data=" + (data ? "set" : "NULL") + ")");
  return a.ok;
}
BOOL WINAPI fakeAcquire(PCCERT_CONTEXT c, DWORD flags, void* params, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key,
                        DWORD* keySpec, BOOL* mustFree) {
  auto a = gFake.take("CryptAcquireCertificatePrivateKey(ctx=" + std::to_string(gFake.number(c)) +
                      ", flags=" + hex(flags) + ")");
  if (params) ADD_FAILURE() << "CryptAcquireCertificatePrivateKey with parameters";
  if (!a.ok) return FALSE;
  *key = a.handle;
  *keySpec = a.keySpec;
  *mustFree = FALSE;
  return TRUE;
}
// The PIN is written out as the call's argument: these are test PINs, and
// the exact text (its conversion to UTF-16 and its NUL included) is what is
// checked.
SECURITY_STATUS WINAPI fakeNcryptSetProperty(NCRYPT_HANDLE key, LPCWSTR name, PBYTE value, DWORD bytes, DWORD flags) {
  std::string shown;
  const auto* pin = reinterpret_cast<const char16_t*>(value);
  for (DWORD k = 0; k + 1 < bytes / 2; ++k) {
    char buf[8];
    std::snprintf(buf, sizeof buf, pin[k] < 0x80 ? "%c" : "\\u%04x", static_cast<unsigned>(pin[k]));
    shown += buf;
  }
  if (bytes < 2 || bytes % 2 || pin[bytes / 2 - 1] != 0) shown += " (without its NUL)";
  return gFake
      .take("NCryptSetProperty(key=" + std::to_string(key) + ", name=" + utf8(name) + ", pin=" + shown +
            ", flags=" + hex(flags) + ")")
      .status;
}
SECURITY_STATUS WINAPI fakeNcryptGetProperty(NCRYPT_HANDLE key, LPCWSTR name, PBYTE out, DWORD size, DWORD* got,
                                             DWORD flags) {
  ++gFake.cardAsks;
  if (key != 5 || utf8(name) != "SmartCardGuid" || !out || size != sizeof(GUID) || flags != 0)
    ADD_FAILURE() << "NCryptGetProperty(key=" << key << ", name=" << utf8(name) << ", size=" << size << ")";
  if (!gFake.card) return NTE_NOT_FOUND;
  std::memcpy(out, &*gFake.card, sizeof(GUID));
  *got = sizeof(GUID);
  return 0;
}
SECURITY_STATUS WINAPI fakeSignHash(NCRYPT_KEY_HANDLE key, void* padding, PBYTE hash, DWORD hashLen, PBYTE out,
                                    DWORD outLen, DWORD* result, DWORD flags) {
  const auto* pad = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(padding);
  auto a =
      gFake.take("NCryptSignHash(key=" + std::to_string(key) + ", padding=" + (pad ? utf8(pad->pszAlgId) : "NULL") +
                 ", digest=" + text::hexLower({hash, hashLen}) + ", out=" + (out ? "buffer" : "NULL") +
                 ", outLen=" + std::to_string(outLen) + ", flags=" + hex(flags) + ")");
  if (a.status != 0) return a.status;
  *result = a.length;
  if (out && !a.output.empty()) std::memcpy(out, a.output.data(), std::min<std::size_t>(a.output.size(), outLen));
  return 0;
}
BOOL WINAPI fakeSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* pin, DWORD flags) {
  return gFake
      .take("CryptSetProvParam(prov=" + std::to_string(prov) + ", param=" + std::to_string(param) +
            ", pin=" + reinterpret_cast<const char*>(pin) + ", flags=" + hex(flags) + ")")
      .ok;
}
BOOL WINAPI fakeCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  auto a = gFake.take("CryptCreateHash(prov=" + std::to_string(prov) + ", alg=" + hex(alg) +
                      ", key=" + std::to_string(key) + ", flags=" + hex(flags) + ")");
  if (!a.ok) return FALSE;
  *hash = a.handle;
  return TRUE;
}
BOOL WINAPI fakeSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* value, DWORD flags) {
  // HP_HASHVAL takes as many bytes as the hash's algorithm gives.
  return gFake
      .take("CryptSetHashParam(hash=" + std::to_string(hash) + ", param=" + std::to_string(param) +
            ", value=" + text::hexLower({value, 32}) + ", flags=" + hex(flags) + ")")
      .ok;
}
BOOL WINAPI fakeSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* out, DWORD* len) {
  auto a = gFake.take("CryptSignHashW(hash=" + std::to_string(hash) + ", keySpec=" + std::to_string(keySpec) +
                      ", description=" + (description ? utf8(description) : "NULL") + ", flags=" + hex(flags) +
                      ", out=" + (out ? "buffer" : "NULL") + ", len=" + std::to_string(*len) + ")");
  if (!a.ok) return FALSE;
  if (out && !a.output.empty()) std::memcpy(out, a.output.data(), std::min<std::size_t>(a.output.size(), *len));
  *len = a.length;
  return TRUE;
}
BOOL WINAPI fakeDestroyHash(HCRYPTHASH hash) {
  return gFake.take("CryptDestroyHash(hash=" + std::to_string(hash) + ")").ok;
}

std::shared_ptr<WindowsStore::Api> fakeApi() {
  auto api = std::make_shared<WindowsStore::Api>();
  api->openSystemStore = fakeOpen;
  api->closeStore = fakeClose;
  api->enumCertificates = fakeEnum;
  api->duplicateCertificate = fakeDuplicate;
  api->freeCertificate = fakeFree;
  api->setContextProperty = fakeSetProperty;
  api->acquirePrivateKey = fakeAcquire;
  api->ncryptSetProperty = fakeNcryptSetProperty;
  api->ncryptGetProperty = fakeNcryptGetProperty;
  api->ncryptSignHash = fakeSignHash;
  api->setProvParam = fakeSetProvParam;
  api->createHash = fakeCreateHash;
  api->setHashParam = fakeSetHashParam;
  api->signHash = fakeSignHashW;
  api->destroyHash = fakeDestroyHash;
  return api;
}

class NowClock final : public LocalClock {
 public:
  LocalTime now() override {
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count(),
            0};
  }
};

class CapturedLines final : public LineSink {
 public:
  std::vector<std::string> lines;
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
};

class CountingRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override {
    ++reads;
    return {};
  }
  int reads = 0;
};

// The PINs of a run without a person, in memory.
class FakePins final : public StorePins {
 public:
  std::optional<std::string> pin;  // none: no source given
  std::string source = "the credential velquor-signer.pin";
  std::optional<Error> unreadable;         // the source gives this error instead
  std::optional<std::string> signPinText;  // the per-signature PIN: none
  int reads = 0;
  int signReads = 0;

  Result<std::optional<UnattendedPin>> loginPin() override {
    ++reads;
    if (unreadable) return fail(*unreadable);
    if (!pin) return std::optional<UnattendedPin>{};
    return std::optional<UnattendedPin>(UnattendedPin{SecretText(*pin), {source, false}});
  }
  Result<std::optional<UnattendedPin>> signPin() override {
    ++signReads;
    if (!signPinText) return std::optional<UnattendedPin>{};
    return std::optional<UnattendedPin>(
        UnattendedPin{SecretText(*signPinText), {"the credential velquor-signer.sign-pin", false}});
  }
};

// The record of a test's runs, on the file system as the program keeps it.
std::string recordPath(const char* name) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  const std::string dir = utf8(tmp) + "velquor-store-pins";
  ::CreateDirectoryW(wide(dir).c_str(), nullptr);
  const std::string path = dir + "\\" + name;
  for (const char* suffix : {"", ".key", ".lock"}) ::DeleteFileW(wide(path + suffix).c_str());
  return path;
}

der::Bytes bytes(const std::uint8_t* p, std::size_t n) { return der::Bytes(p, p + n); }
const der::Bytes kAlphaDer = bytes(testcerts::kAlpha, sizeof testcerts::kAlpha);
const der::Bytes kRsaDer = bytes(testcerts::kRsa, sizeof testcerts::kRsa);

// One certificate chosen, whose key then signs.
class StoreKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake.script.clear();
    gFake.card.reset();
    gFake.cardAsks = 0;
  }
  void TearDown() override {
    source = {};  // its context freed
    for (const auto& [call, answer] : gFake.script) ADD_FAILURE() << "expected call not made: " << call;
    gFake.script.clear();
    EXPECT_TRUE(gFake.live.empty()) << gFake.live.size() << " contexts not freed";
    EXPECT_EQ(gFake.storesOpen, 0);
    gFake.live.clear();
    gFake.storesOpen = 0;
  }
  Signer& chosen(const der::Bytes& cert) {
    source = {};
    gFake.reset({cert});
    gFake.walk({Answer{}});
    auto got = keys::fromStore("", store, clock);
    EXPECT_TRUE(got) << got.error().message();
    source = std::move(*got);
    return *source.signer;
  }
  Signer& chosen(const std::string& name) { return chosen(name == "rsa" ? kRsaDer : kAlphaDer); }
  std::string ncrypt(bool rsa, bool buffer, std::uint32_t len, const char* flags = nullptr) {
    return std::string("NCryptSignHash(key=5, padding=") + (rsa ? "SHA256" : "NULL") +
           ", digest=" + text::hexLower(digest) + ", out=" + (buffer ? "buffer" : "NULL") +
           ", outLen=" + std::to_string(len) + ", flags=" +
           (flags ? flags
            : rsa ? "0x2"
                  : "0x0") +
           ")";
  }
  static std::string thumb(const der::Bytes& cert) { return thumbprint(*parseCertificate(cert)); }

  std::shared_ptr<WindowsStore::Api> api = fakeApi();
  WindowsStore store{api};
  NowClock clock;
  KeyAndCertificate source;
  CountingRandom random;
  der::Bytes digest = der::Bytes(32, 0xAB);
  const std::string acquire = "CryptAcquireCertificatePrivateKey(ctx=101, flags=0x20001)";
  const std::string acquireSilently = "CryptAcquireCertificatePrivateKey(ctx=101, flags=0x20041)";
  const std::string dropCachedKey = "CertSetCertificateContextProperty(ctx=101, prop=5, flags=0x0, data=NULL)";
};

TEST_F(StoreKeyTest, TheStoreIsWalkedWithSilentAcquisitionsAndEveryContextFreed) {
  const auto needsUser = failing(static_cast<DWORD>(NTE_SILENT_CONTEXT));
  const auto noKey = failing(static_cast<DWORD>(NTE_NO_KEY));
  const struct {
    const char* name;
    std::vector<der::Bytes> certs;
    std::vector<std::optional<Answer>> keys;
    std::string want;  // the chosen one's common name, or the error
  } cases[] = {
      {"a key there", {kAlphaDer}, {Answer{}}, "Alpha Seal"},
      {"a key behind the PIN counts", {kAlphaDer}, {needsUser}, "Alpha Seal"},
      {"no key: passed over", {kAlphaDer, kRsaDer}, {noKey, Answer{}}, "RSA Seal"},
      {"both: the one with content commitment", {kRsaDer, kAlphaDer}, {Answer{}, Answer{}}, "Alpha Seal"},
      {"no key at all",
       {kAlphaDer},
       {noKey},
       "no certificate with a key in the certificate store: plug in the e-seal token and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = {};
    gFake.reset(c.certs);
    gFake.walk(c.keys);
    auto got = keys::fromStore("", store, clock);
    if (got) {
      EXPECT_EQ(got->certificate.commonName(), c.want);
      source = std::move(*got);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(gFake.storesOpen, 0);
    source = {};
    EXPECT_TRUE(gFake.live.empty()) << "a candidate's context was not freed";
  }

  gFake.reset({});
  gFake.expect("CertOpenSystemStoreW(prov=0, name=MY)", failing(ERROR_ACCESS_DENIED));
  auto refused = keys::fromStore("", store, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the certificate store: " + systemMessage(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(refused.error().cause());
  EXPECT_EQ(refused.error().cause()->code(), ERROR_ACCESS_DENIED);
}

TEST_F(StoreKeyTest, OnlySha256DigestsReachTheKey) {
  Signer& key = chosen("alpha");
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha384).error().message(), "only SHA-256 digests are signed");
  for (const std::size_t n : {31u, 33u, 0u})
    EXPECT_EQ(key.Sign(random, der::Bytes(n, 1), Hash::Sha256).error().message(), "only SHA-256 digests are signed");
}

TEST_F(StoreKeyTest, TheCngPathPadsRsaAndTurnsEcdsaIntoDer) {
  der::Bytes r(32, 0x11), s(32, 0x22);
  r[0] = 0x80;               // high bit: a zero byte in front
  s[0] = 0x00, s[1] = 0x00;  // leading zeros: written shorter
  der::Bytes rs = r;
  rs.insert(rs.end(), s.begin(), s.end());
  der::Bytes odd(65, 0x33);  // r one byte shorter than s
  const struct {
    const char* name;
    bool rsa;
    std::uint32_t size;
    der::Bytes output;
    der::Bytes want;
  } cases[] = {
      {"RSA: the provider's bytes", true, 256, der::Bytes(256, 0x5A), der::Bytes(256, 0x5A)},
      {"ECDSA P-256", false, 64, rs, der::encodeSignatureSequence(r, der::View(s).subspan(2))},
      {"ECDSA, odd length", false, 65, odd,
       der::encodeSignatureSequence(der::View(odd).first(32), der::View(odd).subspan(32))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signer& key = chosen(c.rsa ? "rsa" : "alpha");
    gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
    gFake.expect(ncrypt(c.rsa, false, 0), reports(c.size));
    gFake.expect(ncrypt(c.rsa, true, c.size), reports(c.size, c.output));
    auto sig = key.Sign(random, digest, Hash::Sha256);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(*sig, c.want);
  }
  EXPECT_EQ(random.reads, 0);
}

// A provider that reports no signature has made none: nothing is posted
// (an empty r and s would read as a signature of zeros).
TEST_F(StoreKeyTest, ASignatureOfNoBytesIsAnErrorNeverAnEmptySignature) {
  Signer& key = chosen("alpha");
  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(0));
  auto sized = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message(), "NCryptSignHash: the provider reported a signature of 0 bytes");

  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(64));
  gFake.expect(ncrypt(false, true, 64), reports(0));
  auto empty = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "NCryptSignHash: the provider gave a signature of 0 bytes");
}

TEST_F(StoreKeyTest, ProviderFailuresSayWhichCallFailed) {
  Signer& key = chosen("alpha");
  const DWORD badKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
  const std::string refusedText = "NCryptSignHash: " + systemMessage(badKeyset) + " (0x80090016)";
  // Fails, then succeeds: a token put back in between.
  gFake.expect(acquire, failing(badKeyset));
  auto first = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the token's key: " + systemMessage(badKeyset));
  EXPECT_EQ(first.error().cause()->code(), 0x80090016);

  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), status(badKeyset));
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha256).error().message(), refusedText);

  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(64));
  gFake.expect(ncrypt(false, true, 64), status(badKeyset));
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha256).error().message(), refusedText);

  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(64));
  gFake.expect(ncrypt(false, true, 64), reports(65, der::Bytes(64, 1)));
  EXPECT_FALSE(key.Sign(random, digest, Hash::Sha256));

  // A size far beyond any signature is not allocated.
  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(0x7FFFFFFF));
  EXPECT_EQ(key.Sign(random, digest, Hash::Sha256).error().message(),
            "NCryptSignHash: the provider reported a signature of 2147483647 bytes, more than the 65536 taken");
}

// A token taken out and put back, or reset: the key handle the system cached
// with the context is the old token's. It is let go and the key acquired
// again, once per failure; a failure of another kind is not tried again.
TEST_F(StoreKeyTest, ATokenTakenOutOrResetIsAcquiredAgainOncePerFailure) {
  for (const DWORD code : {static_cast<DWORD>(SCARD_W_REMOVED_CARD), static_cast<DWORD>(SCARD_W_RESET_CARD)}) {
    SCOPED_TRACE(code);
    Signer& key = chosen("alpha");
    gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
    gFake.expect(ncrypt(false, false, 0), status(code));
    gFake.expect(dropCachedKey);
    gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
    gFake.expect(ncrypt(false, false, 0), reports(64));
    gFake.expect(ncrypt(false, true, 64), reports(64, der::Bytes(64, 0x21)));
    EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));

    // Still gone: one new acquisition, then the error.
    gFake.expect(acquire, failing(code));
    gFake.expect(dropCachedKey);
    gFake.expect(acquire, failing(code));
    auto still = key.Sign(random, digest, Hash::Sha256);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "the token's key: " + systemMessage(code));
  }
  // Another failure: no second acquisition.
  Signer& key = chosen("alpha");
  gFake.expect(acquire, failing(static_cast<DWORD>(NTE_BAD_KEYSET)));
  EXPECT_FALSE(key.Sign(random, digest, Hash::Sha256));
}

TEST_F(StoreKeyTest, TheLegacyPathReversesAndAlwaysDestroysItsHash) {
  const std::string digestHex = text::hexLower(digest);
  const std::string create = "CryptCreateHash(prov=9, alg=0x800c, key=0, flags=0x0)";
  const std::string set = "CryptSetHashParam(hash=11, param=2, value=" + digestHex + ", flags=0x0)";
  const std::string sizeQuery = "CryptSignHashW(hash=11, keySpec=2, description=NULL, flags=0x0, out=NULL, len=0)";
  const std::string sign = "CryptSignHashW(hash=11, keySpec=2, description=NULL, flags=0x0, out=buffer, len=4)";
  const std::string destroy = "CryptDestroyHash(hash=11)";
  Answer hash;
  hash.handle = 11;
  const DWORD badKeyState = static_cast<DWORD>(NTE_BAD_KEY_STATE);
  const Answer broken = failing(badKeyState);
  const std::string why = systemMessage(badKeyState);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Answer>> calls;
    std::string want;  // an error, or empty for the signature
  } cases[] = {
      {"signed",
       {{create, hash}, {set, {}}, {sizeQuery, reports(4)}, {sign, reports(4, {1, 2, 3, 4})}, {destroy, {}}},
       ""},
      {"no hash object", {{create, broken}}, "CryptCreateHash: " + why},
      {"the value refused", {{create, hash}, {set, broken}, {destroy, {}}}, "CryptSetHashParam: " + why},
      {"the size refused", {{create, hash}, {set, {}}, {sizeQuery, broken}, {destroy, {}}}, "CryptSignHash: " + why},
      {"the signature refused",
       {{create, hash}, {set, {}}, {sizeQuery, reports(4)}, {sign, broken}, {destroy, {}}},
       "CryptSignHash: " + why},
  };
  Signer& key = chosen("alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gFake.expect(acquire, acquired(9, AT_SIGNATURE));
    for (const auto& [call, answer] : c.calls) gFake.expect(call, answer);
    auto sig = key.Sign(random, digest, Hash::Sha256);
    if (c.want.empty()) {
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_EQ(*sig, (der::Bytes{4, 3, 2, 1}));
    } else {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().message(), c.want);
      EXPECT_EQ(sig.error().cause()->code(), 0x8009000B);
    }
  }
}

// A PIN from the Credential Manager or a file, for a run with nobody at the
// desk: given to the key silently, and never a dialogue.
class StorePinTest : public StoreKeyTest {
 protected:
  void SetUp() override {
    StoreKeyTest::SetUp();
    pins.pin = "1234";
    record = recordPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    restart();
  }
  // The program started again: what it knows of PINs is the record's alone.
  void restart() {
    policy = std::make_unique<keys::PinPolicy>(std::make_unique<keys::PinRecord>(&files, systemRandom, record),
                                               describeToken, false);
    policy->setLogger(&log);
    store.setPins(&pins, policy.get());
  }
  std::string silentNcrypt(bool buffer, std::uint32_t len) { return ncrypt(false, buffer, len, "0x40"); }
  // The CNG key signs, its PIN given first when asked to.
  void signsWithCng(const std::string& pinCall = "") {
    gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
    if (!pinCall.empty()) gFake.expect(pinCall);
    gFake.expect(silentNcrypt(false, 0), reports(64));
    gFake.expect(silentNcrypt(true, 64), reports(64, der::Bytes(64, 7)));
  }

  FakePins pins;
  WinFileSystem files;
  WinRandom systemRandom;
  CapturedLines lines;
  Logger log{lines, clock};
  std::string record;
  std::unique_ptr<keys::PinPolicy> policy;
  const std::string setPin = "NCryptSetProperty(key=5, name=SmartCardPin, pin=1234, flags=0x0)";
  static std::string setPinOf(const std::string& pin) {
    return "NCryptSetProperty(key=5, name=SmartCardPin, pin=" + pin + ", flags=0x0)";
  }
};

TEST_F(StorePinTest, ThePinIsGivenSilentlyOnceForTheKeyTheSystemKeeps) {
  const std::string legacy[] = {"CryptCreateHash(prov=9, alg=0x800c, key=0, flags=0x0)",
                                "CryptSetHashParam(hash=11, param=2, value=" + text::hexLower(digest) + ", flags=0x0)",
                                "CryptSignHashW(hash=11, keySpec=K, description=NULL, flags=0x0, out=NULL, len=0)",
                                "CryptSignHashW(hash=11, keySpec=K, description=NULL, flags=0x0, out=buffer, len=4)",
                                "CryptDestroyHash(hash=11)"};
  const struct {
    const char* name;
    std::string pin;
    DWORD keySpec;
    std::string setPin;
  } cases[] = {
      {"CNG", "1234", CERT_NCRYPT_KEY_SPEC, setPin},
      {"CNG, a PIN beyond ASCII", "12\xC3\xA4\xF0\x9F\x94\x91", CERT_NCRYPT_KEY_SPEC,
       "NCryptSetProperty(key=5, name=SmartCardPin, pin=12\\u00e4\\ud83d\\udd11, flags=0x0)"},
      {"CryptoAPI, a signature key", "1234", AT_SIGNATURE, "CryptSetProvParam(prov=9, param=33, pin=1234, flags=0x0)"},
      {"CryptoAPI, an exchange key", "1234", AT_KEYEXCHANGE,
       "CryptSetProvParam(prov=9, param=32, pin=1234, flags=0x0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pins.pin = c.pin;
    pins.reads = 0;
    Signer& key = chosen("alpha");
    for (const bool first : {true, false}) {
      if (c.keySpec == CERT_NCRYPT_KEY_SPEC) {
        signsWithCng(first ? c.setPin : "");
      } else {
        gFake.expect(acquireSilently, acquired(9, c.keySpec));
        if (first) gFake.expect(c.setPin);
        Answer hash;
        hash.handle = 11;
        for (std::string call : legacy) {
          if (auto at = call.find("keySpec=K"); at != std::string::npos)
            call.replace(at, 9, "keySpec=" + std::to_string(c.keySpec));
          gFake.expect(call, call.starts_with("CryptCreateHash")      ? hash
                             : call.find("out=") != std::string::npos ? reports(4, {1, 2, 3, 4})
                                                                      : Answer{});
        }
      }
      auto sig = key.Sign(random, digest, Hash::Sha256);
      EXPECT_TRUE(sig) << sig.error().message();
    }
    EXPECT_EQ(pins.reads, 1);
  }
}

// A wrong PIN costs the token one try in all: remembered by what it holds,
// it is never sent again, in this run or a later one, however often its
// credential is written anew; a changed PIN is tried. A locked PIN is not a
// wrong one: nothing is held against it, and it is given again later.
TEST_F(StorePinTest, APinTheTokenRefusedIsNeverSentAgainAndALockedOneIsGivenLater) {
  const std::string mend = "mend the credential and start velquor-signer again";
  Signer& key = chosen("alpha");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setPin, status(static_cast<DWORD>(SCARD_W_WRONG_CHV)));
  auto refused = key.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNeedsUser));
  EXPECT_EQ(
      refused.error().message(),
      "the PIN for the token was wrong (the PIN in the credential velquor-signer.pin): it is not tried again; " + mend);

  // The next start, the credential written anew with the same PIN: nothing
  // is sent.
  restart();
  Signer& again = chosen("alpha");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  auto before = again.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(kNeedsUser));
  EXPECT_EQ(
      before.error().message(),
      "the PIN in the credential velquor-signer.pin was refused by the token before: it is not tried again; " + mend);

  // Mended: a new answer. A provider that checks it only at the signature
  // refuses it there, and that is remembered too.
  pins.pin = "5678";
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setPinOf("5678"));
  gFake.expect(silentNcrypt(false, 0), status(static_cast<DWORD>(SCARD_W_WRONG_CHV)));
  EXPECT_TRUE(again.Sign(random, digest, Hash::Sha256).error().is(kNeedsUser));
  restart();
  Signer& third = chosen("alpha");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  EXPECT_NE(third.Sign(random, digest, Hash::Sha256).error().message().find("was refused by the token before"),
            std::string::npos);

  pins.pin = "2468";
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setPinOf("2468"), status(static_cast<DWORD>(SCARD_W_CHV_BLOCKED)));
  auto locked = third.Sign(random, digest, Hash::Sha256);
  EXPECT_TRUE(locked.error().is(kPinLocked));
  EXPECT_EQ(locked.error().message(),
            "the token's PIN is locked (the PIN in the credential velquor-signer.pin was not checked): it is given "
            "again once the PIN is unblocked");
  restart();
  Signer& unblocked = chosen("alpha");
  signsWithCng(setPinOf("2468"));
  EXPECT_TRUE(unblocked.Sign(random, digest, Hash::Sha256));
}

// The refusal table with the system's own sources: the credential written
// anew (as a deployment script writes it at each boot) and a PIN file
// copied anew between starts, each with the same wrong PIN, send nothing;
// a changed PIN is tried.
TEST_F(StorePinTest, ACredentialWrittenAnewOrAFileCopiedAnewWithTheSameWrongPinSendsNothing) {
  class Env final : public Environment {
   public:
    std::optional<std::string> file;
    std::optional<std::string> get(const char* name) override {
      return std::string(name) == "VELQUOR_SIGNER_PIN_FILE" ? file : std::nullopt;
    }
    void forget(const char*) override {}
  } env;
  const std::string path = record + "-pin";
  const auto writeCredential = [](const std::string& pin) {
    ASSERT_TRUE(testing::writePinCredential(L"velquor-signer.pin", wide(pin)));
  };
  // A new file each time, open to this account alone.
  const auto copyFile = [&](const std::string& pin) {
    testing::writeWithAcl(path, {{true, testing::thisUser(), GENERIC_ALL}}, pin + "\r\n");
  };
  const struct {
    const char* name;
    bool file;
  } cases[] = {{"the credential", false}, {"a PIN file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", ".key", ".lock"}) ::DeleteFileW(wide(record + suffix).c_str());
    env.file = c.file ? std::optional(path) : std::nullopt;
    WindowsPins real(env);
    const auto start = [&](const std::string& pin) -> Signer& {
      if (c.file)
        copyFile(pin);
      else
        writeCredential(pin);
      restart();
      store.setPins(&real, policy.get());
      return chosen("alpha");
    };
    Signer& first = start("1111");
    gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
    gFake.expect(setPinOf("1111"), status(static_cast<DWORD>(SCARD_W_WRONG_CHV)));
    EXPECT_TRUE(first.Sign(random, digest, Hash::Sha256).error().is(kNeedsUser));
    for (int again = 0; again < 2; ++again) {
      ::Sleep(20);  // a later write time
      Signer& anew = start("1111");
      gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
      const auto before = anew.Sign(random, digest, Hash::Sha256);
      ASSERT_FALSE(before);
      EXPECT_NE(before.error().message().find("was refused by the token before"), std::string::npos)
          << before.error().message();
    }
    Signer& mended = start("2222");
    signsWithCng(setPinOf("2222"));
    EXPECT_TRUE(mended.Sign(random, digest, Hash::Sha256));
  }
  ::CredDeleteW(L"velquor-signer.pin", CRED_TYPE_GENERIC, 0);
  ::DeleteFileW(wide(path).c_str());
}

// The PIN goes to the card that took it first: another card that shows the
// same certificate (a copy, or one plugged in to learn the PIN) gets
// nothing, with one warning, and signing goes on once the first is back.
TEST_F(StorePinTest, APinGoesOnlyToTheCardThatTookItFirst) {
  const GUID first{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  const GUID other{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  gFake.card = first;
  Signer& key = chosen("alpha");
  signsWithCng(setPin);
  ASSERT_TRUE(key.Sign(random, digest, Hash::Sha256));
  EXPECT_EQ(gFake.cardAsks, 1) << "asked before the PIN went";

  restart();
  gFake.card = other;
  Signer& copy = chosen("alpha");
  const std::string held =
      "the PIN in the credential velquor-signer.pin belongs to the card {00112233-4455-6677-8899-AABBCCDDEEFF}, and "
      "the card {01020304-0506-0708-090A-0B0C0D0E0F10} is another token: it gets nothing from the "
      "credential. Plug in the first, or, to give this one the PIN, remove the v2-holder lines from " +
      record;
  for (int turn = 0; turn < 2; ++turn) {
    gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
    auto refused = copy.Sign(random, digest, Hash::Sha256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), nullptr) << "waited for, as a missing token is";
    EXPECT_EQ(refused.error().message(), held);
  }
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_NE(lines.lines[0].find("level=WARN"), std::string::npos);

  gFake.card = first;
  signsWithCng(setPin);
  EXPECT_TRUE(copy.Sign(random, digest, Hash::Sha256));
}

// Taken out and put back, reset, or its login lost: the key is acquired
// again and the PIN given again, once per failure.
TEST_F(StorePinTest, AfterTheTokenWentAwayOrLostItsLoginThePinIsGivenAgain) {
  const struct {
    const char* name;
    DWORD code;
    bool atThePin;  // the PIN's call says so, else the signature
  } cases[] = {
      {"removed, at the signature", static_cast<DWORD>(SCARD_W_REMOVED_CARD), false},
      {"its login lost", static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED), false},
      {"reset, as the PIN is given", static_cast<DWORD>(SCARD_W_RESET_CARD), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signer& key = chosen("alpha");
    if (!c.atThePin) {
      signsWithCng(setPin);
      ASSERT_TRUE(key.Sign(random, digest, Hash::Sha256));
      gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
      gFake.expect(silentNcrypt(false, 0), status(c.code));
    } else {
      gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
      gFake.expect(setPin, status(c.code));
    }
    gFake.expect(dropCachedKey);
    signsWithCng(setPin);
    EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  }
}

// No PIN given: the provider's own dialogue, as ever. A provider that takes
// no PIN signs silently without one. A source that cannot be read ends the
// run for a person, and nothing reaches the token.
TEST_F(StorePinTest, WithoutAPinNothingChangesAndAProviderThatTakesNoneSignsSilently) {
  pins.pin.reset();
  Signer& key = chosen("alpha");
  gFake.expect(acquire, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(ncrypt(false, false, 0), reports(64));
  gFake.expect(ncrypt(false, true, 64), reports(64, der::Bytes(64, 7)));
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));

  pins.pin = "1234";
  pins.reads = 0;
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setPin, status(static_cast<DWORD>(NTE_NOT_SUPPORTED)));
  gFake.expect(silentNcrypt(false, 0), reports(64));
  gFake.expect(silentNcrypt(true, 64), reports(64, der::Bytes(64, 7)));
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  signsWithCng();
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  EXPECT_EQ(pins.reads, 1);

  pins.unreadable = Error("the PIN file C:\\pin is open to BUILTIN\\Users: it must be open to this account alone");
  Signer& other = chosen("alpha");
  auto unread = other.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is(kNeedsUser));
  EXPECT_EQ(unread.error().message(),
            "the token's PIN: the PIN file C:\\pin is open to BUILTIN\\Users: it must be open to this account alone");
}

// A key that asks for its PIN at each signature gets the per-signature PIN
// before every one, after the login's, by the same rules: a refused one is
// remembered and never sent again.
TEST_F(StorePinTest, ASignaturePinIsGivenBeforeEverySignatureAndARefusedOneNeverAgain) {
  const std::string setSignPin = "NCryptSetProperty(key=5, name=SmartCardPin, pin=9999, flags=0x0)";
  pins.signPinText = "9999";
  Signer& key = chosen("alpha");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setPin);
  gFake.expect(setSignPin);
  gFake.expect(silentNcrypt(false, 0), reports(64));
  gFake.expect(silentNcrypt(true, 64), reports(64, der::Bytes(64, 7)));
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  signsWithCng(setSignPin);
  EXPECT_TRUE(key.Sign(random, digest, Hash::Sha256));
  EXPECT_EQ(pins.reads, 1);
  EXPECT_EQ(pins.signReads, 2);

  // A legacy key: the same call as the login's, again at each signature.
  pins.pin.reset();
  Signer& legacy = chosen("alpha");
  Answer hash;
  hash.handle = 11;
  for (int round = 0; round < 2; ++round) {
    gFake.expect(acquireSilently, acquired(9, AT_SIGNATURE));
    gFake.expect("CryptSetProvParam(prov=9, param=33, pin=9999, flags=0x0)");
    gFake.expect("CryptCreateHash(prov=9, alg=0x800c, key=0, flags=0x0)", hash);
    gFake.expect("CryptSetHashParam(hash=11, param=2, value=" + text::hexLower(digest) + ", flags=0x0)");
    gFake.expect("CryptSignHashW(hash=11, keySpec=2, description=NULL, flags=0x0, out=NULL, len=0)", reports(4));
    gFake.expect("CryptSignHashW(hash=11, keySpec=2, description=NULL, flags=0x0, out=buffer, len=4)",
                 reports(4, {1, 2, 3, 4}));
    gFake.expect("CryptDestroyHash(hash=11)");
    EXPECT_TRUE(legacy.Sign(random, digest, Hash::Sha256));
  }

  Signer& refusing = chosen("alpha");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  gFake.expect(setSignPin, status(static_cast<DWORD>(SCARD_W_WRONG_CHV)));
  auto refused = refusing.Sign(random, digest, Hash::Sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kNeedsUser));
  EXPECT_EQ(refused.error().message(),
            "the PIN for the token was wrong (the PIN in the credential velquor-signer.sign-pin): it is not tried "
            "again; mend the credential and start velquor-signer again");
  gFake.expect(acquireSilently, acquired(5, CERT_NCRYPT_KEY_SPEC));
  EXPECT_TRUE(refusing.Sign(random, digest, Hash::Sha256).error().is(kNeedsUser));
}

}  // namespace
}  // namespace velquor::windows
