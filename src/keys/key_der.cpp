#include "keys/key_der.hpp"

#include "core/x509.hpp"

namespace velquor::keys {
namespace {

using der::Reader;
namespace tag = der::tag;

Error bad(std::string_view form, std::string_view detail) {
  return Error("x509: failed to parse " + std::string(form) + ": " + std::string(detail));
}

std::optional<Curve> curveFromOid(const std::string& oid) {
  if (oid == oid::P224) return Curve::P224;
  if (oid == oid::P256) return Curve::P256;
  if (oid == oid::P384) return Curve::P384;
  if (oid == oid::P521) return Curve::P521;
  return std::nullopt;
}

der::Bytes tlv(std::uint8_t t, const der::Bytes& content) {
  der::Bytes out{t};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

der::Bytes oidContent(Curve c) {
  switch (c) {
    case Curve::P224: return {0x2B, 0x81, 0x04, 0x00, 0x21};
    case Curve::P256: return {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    case Curve::P384: return {0x2B, 0x81, 0x04, 0x00, 0x22};
    case Curve::P521: return {0x2B, 0x81, 0x04, 0x00, 0x23};
  }
  return {};
}

}  // namespace

std::size_t curveBytes(Curve c) {
  switch (c) {
    case Curve::P224: return 28;
    case Curve::P256: return 32;
    case Curve::P384: return 48;
    case Curve::P521: return 66;
  }
  return 0;
}

const char* curveOid(Curve c) {
  switch (c) {
    case Curve::P224: return oid::P224;
    case Curve::P256: return oid::P256;
    case Curve::P384: return oid::P384;
    case Curve::P521: return oid::P521;
  }
  return "";
}

Result<ParsedKey> parsePkcs1(der::View data) {
  constexpr std::string_view form = "RSA private key";
  Reader top(data);
  auto seq = top.read(tag::Sequence);
  if (!seq) return unexpected<Error>(bad(form, seq.error().message()));
  if (!top.empty()) return unexpected<Error>(bad(form, "trailing data"));
  Reader r(seq->content);
  ParsedKey key{KeyKind::Rsa, {}, {}, {}};
  der::Bytes version;
  auto& m = key.rsa;
  der::Bytes* order[] = {&version, &m.n, &m.e, &m.d, &m.p, &m.q, &m.dp, &m.dq, &m.qinv};
  for (auto* f : order) {
    auto i = r.read(tag::Integer);
    if (!i) return unexpected<Error>(bad(form, i.error().message()));
    auto v = der::unsignedInteger(i->content);
    if (!v) return unexpected<Error>(bad(form, v.error().message()));
    f->assign(v->begin(), v->end());
  }
  if (!r.empty()) return unexpected<Error>(bad(form, "multi-prime keys are not supported"));
  if (!version.empty()) return unexpected<Error>(bad(form, "unknown version"));
  if (m.n.empty() || m.e.empty() || m.d.empty() || m.p.empty() || m.q.empty())
    return unexpected<Error>(bad(form, "zero value in key"));
  m.bits = m.n.size() * 8;
  for (std::uint8_t top8 = m.n[0]; !(top8 & 0x80); top8 = static_cast<std::uint8_t>(top8 << 1)) --m.bits;
  m.pkcs1.assign(seq->whole.begin(), seq->whole.end());
  return key;
}

Result<ParsedKey> parseSec1(der::View data, std::optional<Curve> outer) {
  constexpr std::string_view form = "EC private key";
  Reader top(data);
  auto seq = top.read(tag::Sequence);
  if (!seq) return unexpected<Error>(bad(form, seq.error().message()));
  if (!top.empty()) return unexpected<Error>(bad(form, "trailing data"));
  Reader r(seq->content);
  auto version = r.read(tag::Integer);
  if (!version) return unexpected<Error>(bad(form, version.error().message()));
  if (version->content.size() != 1 || version->content[0] != 1)
    return unexpected<Error>(bad(form, "unknown EC private key version"));
  auto priv = r.read(tag::OctetString);
  if (!priv) return unexpected<Error>(bad(form, priv.error().message()));
  auto params = r.readOptional(tag::contextConstructed(0));
  if (!params) return unexpected<Error>(bad(form, params.error().message()));
  auto pub = r.readOptional(tag::contextConstructed(1));
  if (!pub) return unexpected<Error>(bad(form, pub.error().message()));
  if (!r.empty()) return unexpected<Error>(bad(form, "trailing data in key"));

  std::optional<Curve> curve = outer;
  if (*params) {
    Reader pr((*params)->content);
    auto o = pr.read(tag::Oid);
    if (!o || !pr.empty()) return unexpected<Error>(bad(form, "unknown elliptic curve"));
    auto dotted = der::oidString(o->content);
    if (!dotted) return unexpected<Error>(bad(form, dotted.error().message()));
    const auto own = curveFromOid(*dotted);
    if (!own || (outer && *outer != *own)) return unexpected<Error>(bad(form, "unknown elliptic curve"));
    curve = own;
  }
  if (!curve) return unexpected<Error>(bad(form, "unknown elliptic curve"));

  ParsedKey key{KeyKind::Ec, {}, {}, {}};
  auto& m = key.ec;
  m.curve = *curve;
  const std::size_t size = curveBytes(*curve);
  der::View d = priv->content;
  while (d.size() > size && d[0] == 0) d = d.subspan(1);
  if (d.size() > size) return unexpected<Error>(bad(form, "invalid private key length"));
  bool zero = true;
  for (auto b : d) zero = zero && b == 0;
  if (zero) return unexpected<Error>(bad(form, "invalid private key value"));
  m.scalar.assign(size - d.size(), 0);
  m.scalar.insert(m.scalar.end(), d.begin(), d.end());

  der::Bytes body = tlv(tag::Integer, {1});
  const der::Bytes octets = tlv(tag::OctetString, m.scalar);
  body.insert(body.end(), octets.begin(), octets.end());
  const der::Bytes named = tlv(tag::contextConstructed(0), tlv(tag::Oid, oidContent(*curve)));
  body.insert(body.end(), named.begin(), named.end());
  if (*pub) {
    Reader br((*pub)->content);
    auto bits = br.read(tag::BitString);
    if (!bits || !br.empty() || bits->content.size() < 2 || bits->content[0] != 0)
      return unexpected<Error>(bad(form, "invalid public key"));
    m.publicPoint = der::Bytes(bits->content.begin() + 1, bits->content.end());
    body.insert(body.end(), (*pub)->whole.begin(), (*pub)->whole.end());
  }
  m.sec1 = tlv(tag::Sequence, body);
  return key;
}

Result<ParsedKey> parsePkcs8(der::View data) {
  constexpr std::string_view form = "private key";
  Reader top(data);
  auto seq = top.read(tag::Sequence);
  if (!seq) return unexpected<Error>(bad(form, seq.error().message()));
  if (!top.empty()) return unexpected<Error>(bad(form, "trailing data"));
  Reader r(seq->content);
  auto version = r.read(tag::Integer);
  if (!version) return unexpected<Error>(bad(form, version.error().message()));
  if (version->content.size() != 1 || version->content[0] > 1)
    return unexpected<Error>(bad(form, "unknown PKCS#8 version"));
  auto alg = r.read(tag::Sequence);
  if (!alg) return unexpected<Error>(bad(form, alg.error().message()));
  auto priv = r.read(tag::OctetString);
  if (!priv) return unexpected<Error>(bad(form, priv.error().message()));
  // Attributes [0] and the public key [1] may follow; neither is needed.
  if (auto a = r.readOptional(tag::contextConstructed(0)); !a) return unexpected<Error>(bad(form, a.error().message()));
  if (auto p = r.readOptional(tag::contextPrimitive(1)); !p) return unexpected<Error>(bad(form, p.error().message()));
  if (!r.empty()) return unexpected<Error>(bad(form, "trailing data in key"));

  Reader ar(alg->content);
  auto algOid = ar.read(tag::Oid);
  if (!algOid) return unexpected<Error>(bad(form, algOid.error().message()));
  auto dotted = der::oidString(algOid->content);
  if (!dotted) return unexpected<Error>(bad(form, dotted.error().message()));

  if (*dotted == oid::Rsa) {
    if (!ar.empty()) {
      auto null = ar.read(tag::Null);
      if (!null || !null->content.empty() || !ar.empty()) return unexpected<Error>(bad(form, "invalid RSA parameters"));
    }
    auto k = parsePkcs1(priv->content);
    if (!k) return unexpected<Error>(Error::wrap("x509: failed to parse RSA private key embedded in PKCS#8", k.error()));
    return k;
  }
  if (*dotted == oid::EcPublicKey) {
    auto params = ar.read(tag::Oid);
    if (!params || !ar.empty()) return unexpected<Error>(bad(form, "unknown elliptic curve"));
    auto curveOidText = der::oidString(params->content);
    const auto curve = curveOidText ? curveFromOid(*curveOidText) : std::nullopt;
    if (!curve) return unexpected<Error>(bad(form, "unknown elliptic curve"));
    auto k = parseSec1(priv->content, curve);
    if (!k) return unexpected<Error>(Error::wrap("x509: failed to parse EC private key embedded in PKCS#8", k.error()));
    return k;
  }
  if (*dotted == oid::Ed25519 || *dotted == oid::X25519) {
    if (!ar.empty()) return unexpected<Error>(bad(form, "invalid parameters for " + *dotted));
    Reader sr(priv->content);
    auto seed = sr.read(tag::OctetString);
    if (!seed || !sr.empty() || seed->content.size() != 32)
      return unexpected<Error>(bad(form, "invalid private key for " + *dotted));
    ParsedKey key{*dotted == oid::Ed25519 ? KeyKind::Ed25519 : KeyKind::X25519, {}, {}, {}};
    key.seed.assign(seed->content.begin(), seed->content.end());
    return key;
  }
  return unexpected<Error>(bad(form, "unknown algorithm " + *dotted));
}

}  // namespace velquor::keys
