/*
 * Picks the one certificate of a store that will seal, and pairs it with its signer. A walk of the
 * store filters, drops expired certificates, skips repeats and asks after the key; the survivors
 * are then thinned to one per seal, and after that by key usage. What is left decides the outcome:
 * one candidate is returned, none or several become an error worded for the user. The small
 * functions at the end serve the stores' own signers, before and after a provider makes a
 * signature.
 */
#include "keys/store.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/calendar.hpp"
#include "core/text.hpp"

namespace velquor::keys {

const ErrorKind kNoCertificate{"no certificate"};

namespace {

// Move-only, since it owns its signer: a candidate that loses the choice takes its key object with
// it.
struct Candidate {
  Certificate cert;
  std::unique_ptr<Signer> key;
};

std::string candidateList(const std::vector<Candidate>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += '\n';
    out += "  " + c.cert.commonName() + " (" + thumbprint(c.cert) + ")";
  }
  return out;
}

// The four-iterator std::equal also compares lengths, so a name that is only the beginning of
// another does not match. Order counts too: the same attributes in another sequence make a
// different name.
bool sameName(const Name& a, const Name& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Rdn& x, const Rdn& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const NameAttribute& p, const NameAttribute& q) {
      return p.oid == q.oid && p.value == q.value;
    });
  });
}

// Certificates of one seal (the same subject from the same issuer) are one
// candidate: a renewal written beside its predecessor is taken without a
// word. The one kept has begun, and of those ends last; if none has begun,
// the one that ends last.
void keepOnePerSeal(std::vector<Candidate>& candidates, std::int64_t now) {
  // With now = 100, a certificate running 50 to 200 loses to one running 90 to 300, and one
  // running 150 to 400 loses to both because it has not begun. On equal ends neither is better, so
  // the one met first in store order stays.
  const auto better = [now](const Certificate& a, const Certificate& b) {
    const bool aBegun = a.notBefore <= now, bBegun = b.notBefore <= now;
    if (aBegun != bBegun) return aBegun;
    return a.notAfter > b.notAfter;
  };
  std::vector<Candidate> kept;
  for (auto& c : candidates) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Candidate& k) {
      return sameName(k.cert.subject, c.cert.subject) && sameName(k.cert.issuer, c.cert.issuer);
    });
    if (same == kept.end())
      kept.push_back(std::move(c));
    else if (better(c.cert, same->cert))
      *same = std::move(c);
  }
  candidates = std::move(kept);
}

}  // namespace

bool matches(const Certificate& cert, std::string_view filter) {
  std::string want = text::toLower(text::trimSpace(filter));
  if (text::toLower(nameString(cert.subject)).find(want) != std::string::npos) return true;
  if (text::toLower(nameString(cert.issuer)).find(want) != std::string::npos) return true;
  // Spaces go only now, since the name searches above need them. A thumbprint pasted in spaced
  // groups then matches, but it must be whole: a part of one is not enough.
  std::erase(want, ' ');
  return want == thumbprint(cert);
}

Result<KeyAndCertificate> fromStore(const std::string& filter, CertStore& store, LocalClock& clock) {
  std::vector<Candidate> candidates;
  std::optional<Certificate> expired;  // the one with a key that ended last
  const std::int64_t nowMillis = clock.now().unixMillis;
  auto walked = store.walk([&](const StoreCertificate& c) {
    auto cert = parseCertificate(der::Bytes(c.der.begin(), c.der.end()));
    if (!cert) return;
    if (!filter.empty() && !matches(*cert, filter)) return;
    // Compared in milliseconds: with notAfter = 100 the certificate still passes at 100000 and is
    // expired at 100001.
    if (nowMillis > cert->notAfter * 1000) {
      // The key is asked for last, so only an expired certificate that would replace the
      // remembered one costs a question to the store.
      if ((!expired || cert->notAfter > expired->notAfter) && store.reach(c) != KeyReach::No)
        expired = std::move(*cert);
      return;
    }
    // One certificate seen twice (a token behind two modules) is one choice.
    if (std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& k) { return k.cert.der == cert->der; }))
      return;
    if (store.reach(c) == KeyReach::No) return;
    // Made during the walk, because the store's reference in c is valid only until the walk moves
    // on, and before the next line moves *cert away.
    auto key = store.signer(c, *cert);
    candidates.push_back({std::move(*cert), std::move(key)});
  });
  if (!walked) return wrapped("the certificate store", walked.error());

  keepOnePerSeal(candidates, nowMillis / 1000);
  if (candidates.size() >= 2) {
    const auto committed = [](const Candidate& k) { return (k.cert.keyUsage & kKeyUsageContentCommitment) != 0; };
    // Content commitment settles the choice only when exactly one candidate has it. With two or
    // more, or none, the list stays whole and the user is asked to choose below.
    if (std::count_if(candidates.begin(), candidates.end(), committed) == 1) {
      auto it = std::find_if(candidates.begin(), candidates.end(), committed);
      Candidate chosen = std::move(*it);
      candidates.clear();
      candidates.push_back(std::move(chosen));
    }
  }

  // An expired certificate is mentioned only when nothing else was found; its message names the
  // renewal as the cure, where the next one asks for the token.
  if (candidates.empty() && expired)
    return fail(Error(kNoCertificate, "the certificate \"" + expired->commonName() + "\" (" + thumbprint(*expired) +
                                          ") expired on " + formatDateTimeUtc(expired->notAfter) +
                                          ": put its renewal on the e-seal token beside it"));
  if (candidates.empty())
    return fail(Error(kNoCertificate,
                      "no certificate with a key in the certificate store: plug in the e-seal token and try again"));
  // This error does not carry kNoCertificate: certificates are there, and only a narrower filter
  // decides between them.
  if (candidates.size() > 1)
    return fail("several certificates could sign; choose one with -cert:\n" + candidateList(candidates));
  return KeyAndCertificate{std::move(candidates.front().key), std::move(candidates.front().cert)};
}

Status onlySha256(der::View digest, Hash hash) {
  if (hash != Hash::Sha256 || digest.size() != 32) return fail("only SHA-256 digests are signed");
  return {};
}

// A size of exactly 65536 still passes; 65537 is refused.
Status checkReportedSize(std::string_view call, std::size_t size) {
  if (size == 0) return fail(std::string(call) + ": the provider reported a signature of 0 bytes");
  if (size > kMaxSignatureBytes)
    return fail(std::string(call) + ": the provider reported a signature of " + std::to_string(size) +
                " bytes, more than the " + std::to_string(kMaxSignatureBytes) + " taken");
  return {};
}

// Splits at the middle: 64 bytes give r the first 32 and s the last 32.
der::Bytes ecdsaDer(der::View rs) {
  return der::encodeSignatureSequence(rs.first(rs.size() / 2), rs.subspan(rs.size() / 2));
}

}  // namespace velquor::keys
