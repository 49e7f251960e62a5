/*
 * Turns the DER of a private key into a ParsedKey, copying the key material out of the input.
 * PKCS#8 is the outer form: its algorithm OID sends the inner octets on to the PKCS#1 or the SEC1
 * parser, which also work alone, or has a 32-byte seed read on the spot. The fields are consumed
 * strictly in order through one reader per structure, and leftover bytes are an error. EC keys are
 * also encoded anew, so that later users find the curve named inside.
 */
#include "keys/key_der.hpp"

#include "core/x509.hpp"

namespace velquor::keys {
namespace {

using der::Reader;
namespace tag = der::tag;

// Reads the fields of one key form; every failure becomes that form's error.
class FormReader {
 public:
  // Both arguments are borrowed: the form name and the DER must outlive the reader.
  FormReader(std::string_view form, der::View content) : form_(form), r_(content) {}

  // The form's outer SEQUENCE, with nothing after it.
  static Result<std::pair<FormReader, der::View>> open(std::string_view form, der::View data) {
    Reader top(data);
    auto seq = top.read(tag::Sequence);
    if (!seq) return fail(error(form, seq.error().message()));
    if (!top.empty()) return fail(error(form, "trailing data"));
    // The second value spans the header as well as the content; parsePkcs1 keeps it as the
    // complete encoding.
    return std::pair{FormReader(form, seq->content), seq->whole};
  }

  static Error error(std::string_view form, std::string_view detail) {
    return Error("x509: failed to parse " + std::string(form) + ": " + std::string(detail));
  }
  Error error(std::string_view detail) const { return error(form_, detail); }

  Result<der::Tlv> read(std::uint8_t t) {
    auto v = r_.read(t);
    if (!v) return fail(error(v.error().message()));
    return v;
  }
  // An absent field is a success holding an empty optional, so callers test the result first and
  // then the optional inside it.
  Result<std::optional<der::Tlv>> optional(std::uint8_t t) {
    auto v = r_.readOptional(t);
    if (!v) return fail(error(v.error().message()));
    return v;
  }
  // An INTEGER holding one small value.
  Result<unsigned> smallInteger() {
    auto v = read(tag::Integer);
    if (!v) return fail(v.error());
    // A DER INTEGER is signed, so a single byte above 0x7F would be negative: 0x80 means -128.
    if (v->content.size() != 1 || v->content[0] > 0x7F) return fail(error("unknown version"));
    return v->content[0];
  }
  bool empty() const { return r_.empty(); }

 private:
  std::string_view form_;
  Reader r_;
};

// Declares var in the enclosing scope and returns from the enclosing function on failure. It
// expands to two statements, so it cannot be the unbraced body of an if or a loop. var stays a
// Result and is read through * or ->.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var) return fail(var.error())

der::Bytes curveOidContent(Curve c) {
  const auto content = curveInfo(c).oidContent;
  return der::Bytes(content.begin(), content.end());
}

// Appends one encoded element and clears the temporary it came in.
void append(SecretBytes& to, der::Bytes&& more) {
  to.insert(to.end(), more.begin(), more.end());
  wipe(more);
}

}  // namespace

Result<ParsedKey> parsePkcs1(der::View data) {
  TRY(opened, FormReader::open("RSA private key", data));
  auto& [r, whole] = *opened;
  TRY(version, r.smallInteger());
  // PKCS#1 uses version 0 for two primes and 1 for more, whose extra fields have no place in
  // RsaMaterial.
  if (*version != 0) return fail(r.error("multi-prime keys are not supported"));
  ParsedKey key{KeyKind::Rsa, {}, {}, {}};
  auto& m = key.rsa;
  // This is the order of the fields in RSAPrivateKey; the INTEGERs carry no labels, so reordering
  // the list would put values in the wrong members.
  for (SecretBytes* field : {&m.n, &m.e, &m.d, &m.p, &m.q, &m.dp, &m.dq, &m.qinv}) {
    TRY(i, r.read(tag::Integer));
    auto v = der::unsignedInteger(i->content);
    if (!v) return fail(r.error(v.error().message()));
    field->assign(v->begin(), v->end());
  }
  if (!r.empty()) return fail(r.error("trailing data in key"));
  // Values are held without leading zeros, so a zero is an empty field. This must come before
  // m.n[0] is read below.
  if (m.n.empty() || m.e.empty() || m.d.empty() || m.p.empty() || m.q.empty())
    return fail(r.error("zero value in key"));
  m.bits = m.n.size() * 8;
  // Takes off one bit for each leading zero bit of the top byte. A 128-byte modulus starting with
  // 0x3F gives 1024 - 2 = 1022 bits. The top byte is not zero, so the loop ends.
  for (std::uint8_t top = m.n[0]; !(top & 0x80); top = static_cast<std::uint8_t>(top << 1)) --m.bits;
  m.pkcs1.assign(whole.begin(), whole.end());
  return key;
}

Result<ParsedKey> parseSec1(der::View data, std::optional<Curve> outer) {
  TRY(opened, FormReader::open("EC private key", data));
  auto& r = opened->first;
  TRY(version, r.smallInteger());
  if (*version != 1) return fail(r.error("unknown EC private key version"));
  TRY(priv, r.read(tag::OctetString));
  TRY(params, r.optional(tag::contextConstructed(0)));
  TRY(pub, r.optional(tag::contextConstructed(1)));
  if (!r.empty()) return fail(r.error("trailing data in key"));

  std::optional<Curve> curve = outer;
  // A curve named inside the key must be known and must equal the outer one if there is one. A
  // malformed OID, extra data and an unknown curve all end in the same error.
  if (*params) {
    FormReader pr("EC private key", (*params)->content);
    auto o = pr.read(tag::Oid);
    auto dotted = o ? der::oidString(o->content) : fail(o.error());
    const auto own = dotted && pr.empty() ? curveFromOid(*dotted) : std::nullopt;
    if (!own || (outer && *outer != *own)) return fail(r.error("unknown elliptic curve"));
    curve = own;
  }
  if (!curve) return fail(r.error("unknown elliptic curve"));

  ParsedKey key{KeyKind::Ec, {}, {}, {}};
  auto& m = key.ec;
  m.curve = *curve;
  const std::size_t size = curveBytes(*curve);
  der::View d = priv->content;
  while (d.size() > size && d[0] == 0) d = d.subspan(1);
  // Surplus leading zeros are gone by now. For P-256, 33 bytes starting with 0 become 32, 33
  // starting with 1 are refused here, and 31 gain one zero in front below.
  if (d.size() > size) return fail(r.error("invalid private key length"));
  bool zero = true;
  // An empty octet string leaves zero true, so it is refused as well.
  for (const auto b : d) zero = zero && b == 0;
  if (zero) return fail(r.error("invalid private key value"));
  m.scalar.assign(size - d.size(), 0);
  m.scalar.insert(m.scalar.end(), d.begin(), d.end());

  // The key again in one canonical form, with its curve named inside.
  SecretBytes body;
  // The elements go in the order SEC1 sets: version, scalar, [0] curve, [1] public key. A key that
  // left its curve to PKCS#8 thus gets it written in, and a short scalar is stored at full size.
  append(body, der::encode(tag::Integer, der::Bytes{1}));
  append(body, der::encode(tag::OctetString, m.scalar));
  append(body, der::encode(tag::contextConstructed(0), der::encode(tag::Oid, curveOidContent(*curve))));
  if (*pub) {
    Reader br((*pub)->content);
    auto bits = br.read(tag::BitString);
    // The first content byte of a BIT STRING counts its unused bits. It must be 0, with at least
    // one byte of the point after it; the copy below skips it.
    if (!bits || !br.empty() || bits->content.size() < 2 || bits->content[0] != 0)
      return fail(r.error("invalid public key"));
    m.publicPoint = der::Bytes(bits->content.begin() + 1, bits->content.end());
    body.insert(body.end(), (*pub)->whole.begin(), (*pub)->whole.end());
  }
  auto whole = der::encode(tag::Sequence, body);
  m.sec1.assign(whole.begin(), whole.end());
  wipe(whole);
  return key;
}

Result<ParsedKey> parsePkcs8(der::View data) {
  TRY(opened, FormReader::open("private key", data));
  auto& r = opened->first;
  TRY(version, r.smallInteger());
  if (*version > 1) return fail(r.error("unknown PKCS#8 version"));
  TRY(alg, r.read(tag::Sequence));
  TRY(priv, r.read(tag::OctetString));
  // Attributes [0] and the public key [1] may follow; neither is needed.
  TRY(attributes, r.optional(tag::contextConstructed(0)));
  // This tag is implicit and so primitive, unlike the [1] of SEC1, which wraps a whole BIT STRING
  // and is constructed.
  TRY(publicKey, r.optional(tag::contextPrimitive(1)));
  if (!r.empty()) return fail(r.error("trailing data in key"));

  FormReader ar("private key", alg->content);
  TRY(algOid, ar.read(tag::Oid));
  auto dotted = der::oidString(algOid->content);
  if (!dotted) return fail(r.error(dotted.error().message()));

  if (*dotted == oid::Rsa) {
    // RSA parameters may be left out or be an empty NULL.
    if (!ar.empty()) {
      auto null = ar.read(tag::Null);
      if (!null || !null->content.empty() || !ar.empty()) return fail(r.error("invalid RSA parameters"));
    }
    auto k = parsePkcs1(priv->content);
    if (!k)
      return fail(Error::wrap("x509: failed to parse RSA private key embedded in PKCS#8", k.error()));
    return k;
  }
  if (*dotted == oid::EcPublicKey) {
    // Only a named curve is accepted: parameters spelled out as a SEQUENCE fail this read and end
    // as an unknown curve.
    auto params = ar.read(tag::Oid);
    auto name = params ? der::oidString(params->content) : fail(params.error());
    const auto curve = name && ar.empty() ? curveFromOid(*name) : std::nullopt;
    if (!curve) return fail(r.error("unknown elliptic curve"));
    // Passing the curve lets the inner key omit its own, and makes a contradicting one an error.
    auto k = parseSec1(priv->content, curve);
    if (!k) return fail(Error::wrap("x509: failed to parse EC private key embedded in PKCS#8", k.error()));
    return k;
  }
  if (*dotted == oid::Ed25519 || *dotted == oid::X25519) {
    if (!ar.empty()) return fail(r.error("invalid parameters for " + *dotted));
    // The seed is an OCTET STRING inside the outer one: 34 bytes in all, 04 20 and then the 32 of
    // the key.
    Reader sr(priv->content);
    auto seed = sr.read(tag::OctetString);
    if (!seed || !sr.empty() || seed->content.size() != 32)
      return fail(r.error("invalid private key for " + *dotted));
    ParsedKey key{*dotted == oid::Ed25519 ? KeyKind::Ed25519 : KeyKind::X25519, {}, {}, {}};
    key.seed.assign(seed->content.begin(), seed->content.end());
    return key;
  }
  return fail(r.error("unknown algorithm " + *dotted));
}

}  // namespace velquor::keys
