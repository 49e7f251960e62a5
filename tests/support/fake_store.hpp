#pragma once
// A strict fake of the certificate-store seam: each test lists the walks it
// expects, each with the certificates the store shows and what the key of
// each answers when asked. A walk not expected, a key asked that the walk did
// not script, or one scripted and not asked fails the test.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "keys/store.hpp"

namespace velquor::testing {

class FakeStore final : public keys::CertStore {
 public:
  struct Shown {
    der::Bytes der;
    std::optional<keys::KeyReach> reach;  // none: its key must not be asked
  };
  ~FakeStore() override;

  // The next walk shows these.
  FakeStore& expectWalk(std::vector<Shown> shown);
  // The next walk fails to open the store with this error.
  FakeStore& expectRefusal(Error why);

  Status walk(const std::function<void(const keys::StoreCertificate&)>& visit) override;
  keys::KeyReach reach(const keys::StoreCertificate& c) override;
  std::unique_ptr<Signer> signer(const keys::StoreCertificate& c, const Certificate& cert) override;

 private:
  struct Walk {
    std::vector<Shown> shown;
    std::optional<Error> refusal;
  };
  std::deque<Walk> walks_;
  const std::vector<Shown>* current_ = nullptr;
  std::vector<bool> asked_;
  std::size_t index(const keys::StoreCertificate& c, const char* what);
};

}  // namespace velquor::testing
