#pragma once
// A strict, scripted certificate store: each test lists the calls it expects,
// in order, with their arguments written out, and what each gives back. A
// call out of turn, or one left over at the end, fails the test.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "keys/store.hpp"

namespace velquor::testing {

struct StoreAnswer {
  bool ok = true;
  Error error;                          // when not ok
  keys::Handle handle = 0;              // open, create hash
  std::size_t context = 0;              // enum, duplicate: 1-based, 0 for none
  keys::AcquiredKey key;                // acquire
  std::uint32_t status = 0;             // NCryptSignHash
  std::uint32_t length = 0;             // the length reported
  der::Bytes output;                    // written when a buffer is given
};

// The PINs of a run without a person, and the refusal record, in memory: a
// test sees what was remembered and can say what an earlier run remembered.
class FakePins final : public keys::StorePins {
 public:
  std::optional<std::string> pin;  // none: no source given
  std::string source = "the credential velquor-signer.pin";
  std::string identity = "credential-1";
  std::optional<Error> unreadable;  // the source gives this error instead
  std::vector<std::pair<std::string, std::string>> refusals;  // token, identity
  int reads = 0;

  Result<std::optional<keys::UnattendedPin>> loginPin() override;
  Result<bool> refused(const std::string& token, const std::string& identity) override;
  Status remember(const std::string& token, const std::string& identity) override;
};

class ScriptedStore final : public keys::CertStore {
 public:
  ~ScriptedStore() override;

  // Context k (from 1) holds certs[k-1]; contexts from 101 are duplicates.
  std::vector<der::Bytes> certs;

  ScriptedStore& expect(std::string call, StoreAnswer answer = {});
  // The system's error with this code.
  static StoreAnswer failing(std::int64_t code, std::string message = "system message");

  // The calls of a walk over contexts 1..n with the silent acquisitions in
  // between; keys[k-1] says what the k-th acquisition gives (empty: not
  // asked). Duplicates follow the acquisitions that succeed.
  ScriptedStore& walk(const std::vector<std::optional<StoreAnswer>>& keys);

  static const keys::CertContext* ctx(std::size_t k) { return reinterpret_cast<const keys::CertContext*>(k); }

  Result<keys::Handle> openSystemStore(const char16_t* name) override;
  const keys::CertContext* enumCertificates(keys::Handle store, const keys::CertContext* prev) override;
  der::View encoded(const keys::CertContext* c) override;
  const keys::CertContext* duplicateCertificate(const keys::CertContext* c) override;
  Result<keys::AcquiredKey> acquirePrivateKey(const keys::CertContext* c, std::uint32_t flags) override;
  std::uint32_t ncryptSignHash(keys::Handle key, const keys::Pkcs1PaddingInfo* padding, der::View digest,
                               std::uint8_t* out, std::uint32_t outLen, std::uint32_t* resultLen,
                               std::uint32_t flags) override;
  Result<keys::Handle> cryptCreateHash(keys::Handle prov, std::uint32_t alg, keys::Handle key,
                                       std::uint32_t flags) override;
  Status cryptSetHashParam(keys::Handle hash, std::uint32_t param, der::View value, std::uint32_t flags) override;
  Status cryptSignHash(keys::Handle hash, std::uint32_t keySpec, const char16_t* description, std::uint32_t flags,
                       std::uint8_t* out, std::uint32_t* len) override;
  void cryptDestroyHash(keys::Handle hash) override;
  Status dropCachedKey(const keys::CertContext* c) override;
  keys::StorePins* unattendedPins() override { return pins; }
  std::uint32_t ncryptSetPin(keys::Handle key, const char16_t* pin) override;
  Status cryptSetPin(keys::Handle prov, std::uint32_t param, const char* pin) override;

  keys::StorePins* pins = nullptr;

 private:
  struct Expected {
    std::string call;
    StoreAnswer answer;
  };
  // The next answer, when the call is the one expected; else a failure.
  StoreAnswer take(const std::string& call);
  std::deque<Expected> script_;
};

}  // namespace velquor::testing
