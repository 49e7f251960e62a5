/*
 * Plays back a scripted certificate store for tests. Expected walks queue up in order, each a list
 * of certificates or a refusal, and walk() takes the next one and shows it to the visitor.
 * Questions about a key or a signer are matched to the script while that visit runs, and
 * departures from it are reported as test failures.
 */
#include "support/fake_store.hpp"

namespace velquor::testing {
namespace {

// A store key that can only say whose it is: these tests sign nothing.
class ShownKey final : public Signer {
 public:
  explicit ShownKey(PublicKey pub) : pub_(std::move(pub)) {}
  PublicKey Public() const override { return pub_; }
  Result<der::Bytes> Sign(RandomSource&, der::View, Hash) override {
    ADD_FAILURE() << "a fake store key was asked to sign";
    return fail("the fake store's keys do not sign");
  }

 private:
  PublicKey pub_;
};

}  // namespace

FakeStore::~FakeStore() {
  for (std::size_t k = 0; k < walks_.size(); ++k) ADD_FAILURE() << "an expected walk of the store was not made";
}

FakeStore& FakeStore::expectWalk(std::vector<Shown> shown) {
  walks_.push_back({std::move(shown), std::nullopt});
  return *this;
}

FakeStore& FakeStore::expectRefusal(Error why) {
  walks_.push_back({{}, std::move(why)});
  return *this;
}

Status FakeStore::walk(const std::function<void(const keys::StoreCertificate&)>& visit) {
  if (walks_.empty()) {
    ADD_FAILURE() << "a walk of the store that was not expected";
    return fail("unexpected walk");
  }
  // Moved into a local so that it outlives the pop: current_ and the refs handed to the visitor
  // point into it, and dangle once walk() returns.
  const Walk w = std::move(walks_.front());
  walks_.pop_front();
  if (w.refusal) return fail(*w.refusal);
  current_ = &w.shown;
  asked_.assign(w.shown.size(), false);
  for (const Shown& s : w.shown) visit({s.der, &s});
  for (std::size_t k = 0; k < w.shown.size(); ++k)
    if (w.shown[k].reach && !asked_[k]) ADD_FAILURE() << "the key of certificate " << k + 1 << " was not asked";
  current_ = nullptr;
  return {};
}

std::size_t FakeStore::index(const keys::StoreCertificate& c, const char* what) {
  // Matched by address, not content, so identical certificates in one walk stay distinct.
  if (current_)
    for (std::size_t k = 0; k < current_->size(); ++k)
      if (&(*current_)[k] == c.ref) return k;
  ADD_FAILURE() << what << " of a certificate outside a walk";
  return SIZE_MAX;
}

keys::KeyReach FakeStore::reach(const keys::StoreCertificate& c) {
  const std::size_t k = index(c, "the key");
  if (k == SIZE_MAX) return keys::KeyReach::No;
  const Shown& s = (*current_)[k];
  if (!s.reach) {
    ADD_FAILURE() << "the key of certificate " << k + 1 << " was asked";
    return keys::KeyReach::No;
  }
  if (asked_[k]) ADD_FAILURE() << "the key of certificate " << k + 1 << " was asked twice";
  asked_[k] = true;
  return *s.reach;
}

std::unique_ptr<Signer> FakeStore::signer(const keys::StoreCertificate& c, const Certificate& cert) {
  const std::size_t k = index(c, "a signer");
  // asked_[k] is set only where the script gives a reach, so testing it first keeps the
  // dereference valid.
  if (k != SIZE_MAX && (!asked_[k] || *(*current_)[k].reach == keys::KeyReach::No))
    ADD_FAILURE() << "a signer for certificate " << k + 1 << " whose key is not there";
  return std::make_unique<ShownKey>(PublicKey{cert.publicKeyAlgorithm, cert.publicKeyInfo});
}

}  // namespace velquor::testing
