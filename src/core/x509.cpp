/*
 * Reads one DER certificate into a Certificate, and writes its names and its hash as text.
 * parseCertificate walks the nested elements in their fixed order with a der::Reader for each
 * level it opens, and the first element that does not fit ends the parse, so a caller gets either
 * a filled Certificate or an error. Names go through parseName, which keeps a value's DER beside
 * the text that stringValue finds in it; the two dates go through parseTime. The functions that
 * build strings work later from the filled structure and have no error path.
 */
#include "core/x509.hpp"

#include <cstdio>

#include "core/calendar.hpp"
#include "core/sha1.hpp"
#include "core/text.hpp"

namespace velquor {
namespace {

Error malformed(std::string_view what) { return Error("x509: malformed " + std::string(what)); }

// Declares var in the caller's scope and returns from the caller on failure, so it must stand as a
// statement in a block, never as the body of an unbraced if. The reader's own error gives way to
// the malformed text. var stays a Result: *var is the element, or after readOptional an optional
// that has to be tested once more.
#define TRY_READ(var, expr, what) \
  auto var = (expr);              \
  if (!var) return fail(malformed(what))

// Moves on by the size decodeRune reports, so a sequence of several bytes is judged as a whole; an
// empty string passes.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    if (text::decodeRune(s, i, n) == text::kInvalid) return false;
    i += n;
  }
  return true;
}

// The text of a string-typed value, or nothing for other types.
Result<std::optional<std::string>> stringValue(const der::Tlv& v) {
  const std::string raw(v.content.begin(), v.content.end());
  switch (v.tag) {
    case 0x0C:  // UTF8String
      if (!validUtf8(raw)) return fail("x509: invalid UTF-8 string in name");
      return std::optional<std::string>(raw);
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:  // Numeric, Printable, T61, IA5
      return std::optional<std::string>(raw);
    case 0x1E: {  // BMPString: UCS-2, big-endian
      if (v.content.size() % 2) return fail("x509: malformed BMPString in name");
      std::string out;
      for (std::size_t i = 0; i < v.content.size(); i += 2) {
        // High byte first: 00 E9 gives U+00E9, which goes out as C3 A9. Surrogates are refused
        // because UCS-2 has no pairs for them to form.
        const char32_t r = static_cast<char32_t>(v.content[i] << 8 | v.content[i + 1]);
        if (r >= 0xD800 && r <= 0xDFFF) return fail("x509: malformed BMPString in name");
        text::appendRune(out, r);
      }
      return std::optional<std::string>(out);
    }
    default: return std::optional<std::string>{};
  }
}

// An empty sequence gives an empty name. The order of the encoding is kept, and the last-value
// rule of commonName and nameString rests on it.
Result<Name> parseName(const der::Tlv& seq) {
  Name name;
  der::Reader rdns(seq.content);
  while (!rdns.empty()) {
    TRY_READ(set, rdns.read(der::tag::Set), "name");
    Rdn rdn;
    der::Reader atvs(set->content);
    while (!atvs.empty()) {
      TRY_READ(atv, atvs.read(der::tag::Sequence), "name");
      der::Reader parts(atv->content);
      TRY_READ(type, parts.read(der::tag::Oid), "name");
      // Read without an expected tag, since a value may be of any type. One that stringValue does
      // not know is no error: text stays unset and value still holds the element.
      TRY_READ(value, parts.read(), "name");
      if (!parts.empty()) return fail(malformed("name"));
      auto oid = der::oidString(type->content);
      if (!oid) return fail(oid.error());
      auto str = stringValue(*value);
      if (!str) return fail(str.error());
      rdn.push_back({*oid, der::Bytes(value->whole.begin(), value->whole.end()), *str});
    }
    name.push_back(std::move(rdn));
  }
  return name;
}

// Reads n decimal digits from offset at; the caller must know that they lie within c. ok is only
// ever cleared here, so one flag gathers the outcome of several calls and is tested once. After a
// bad character the number returned means nothing.
int digits(der::View c, std::size_t at, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (c[i] < '0' || c[i] > '9') ok = false;
    v = v * 10 + (c[i] - '0');
  }
  return v;
}

Result<std::int64_t> parseTime(const der::Tlv& t) {
  const auto& c = t.content;
  bool ok = true;
  int year;
  std::size_t at;
  if (t.tag == 0x17 && c.size() == 13) {  // UTCTime YYMMDDHHMMSSZ
    year = digits(c, 0, 2, ok);
    // Two digits leave the century open: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (t.tag == 0x18 && c.size() == 15) {  // GeneralizedTime YYYYMMDDHHMMSSZ
    year = digits(c, 0, 4, ok);
    at = 4;
  } else {
    return fail(malformed("validity"));
  }
  const int month = digits(c, at, 2, ok), day = digits(c, at + 2, 2, ok), hour = digits(c, at + 4, 2, ok),
            minute = digits(c, at + 6, 2, ok), second = digits(c, at + 8, 2, ok);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The order of the tests matters: month is known to be 1 to 12 before it picks an entry of
  // kDays. The table grants February 29 days, and the leap-year test below settles that case: 2000
  // has the day, 1900 has not.
  if (!ok || c.back() != 'Z' || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59)
    return fail(malformed("validity"));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return fail(malformed("validity"));
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// The first content byte counts the unused bits at the end; the flags follow, from the highest bit
// of the next byte down. Bit i of the string becomes the value 1 << i, so content 06 40, with only
// bit 1 set, gives 2, which is kKeyUsageContentCommitment.
Result<std::uint32_t> parseKeyUsage(der::View extValue) {
  der::Reader r(extValue);
  TRY_READ(bits, r.read(der::tag::BitString), "key usage");
  const auto& c = bits->content;
  if (!r.empty() || c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0))
    return fail(malformed("key usage"));
  std::uint32_t usage = 0;
  // Stopping at 32 keeps the shift below within the width of usage.
  for (std::size_t i = 0; i < (c.size() - 1) * 8 && i < 32; ++i)
    if (c[1 + i / 8] & (0x80 >> (i % 8))) usage |= std::uint32_t{1} << i;
  return usage;
}

}  // namespace

Result<Certificate> parseCertificate(der::View data) {
  der::Reader top(data);
  TRY_READ(certSeq, top.read(der::tag::Sequence), "certificate");
  if (!top.empty()) return fail("x509: trailing data after the certificate");
  Certificate cert;
  // whole includes the element's tag and length, and thumbprint hashes just these bytes.
  cert.der.assign(certSeq->whole.begin(), certSeq->whole.end());

  der::Reader outer(certSeq->content);
  TRY_READ(tbs, outer.read(der::tag::Sequence), "tbs certificate");
  TRY_READ(sigAlg, outer.read(der::tag::Sequence), "signature algorithm");
  TRY_READ(sig, outer.read(der::tag::BitString), "signature");
  if (!outer.empty()) return fail(malformed("certificate"));

  der::Reader r(tbs->content);
  TRY_READ(version, r.readOptional(der::tag::contextConstructed(0)), "version");
  // The read has succeeded by now; this asks whether the optional field was there. Its number is
  // one less than the version's name, so 2 means version 3.
  if (*version) {
    der::Reader v((*version)->content);
    TRY_READ(num, v.read(der::tag::Integer), "version");
    if (!v.empty() || num->content.size() != 1 || num->content[0] > 2) return fail("x509: invalid version");
  }
  TRY_READ(serial, r.read(der::tag::Integer), "serial number");
  TRY_READ(tbsSigAlg, r.read(der::tag::Sequence), "signature algorithm");
  TRY_READ(issuer, r.read(der::tag::Sequence), "issuer");
  TRY_READ(validity, r.read(der::tag::Sequence), "validity");
  TRY_READ(subject, r.read(der::tag::Sequence), "subject");
  TRY_READ(spki, r.read(der::tag::Sequence), "public key info");

  auto issuerName = parseName(*issuer);
  if (!issuerName) return fail(issuerName.error());
  auto subjectName = parseName(*subject);
  if (!subjectName) return fail(subjectName.error());
  cert.issuer = std::move(*issuerName);
  cert.subject = std::move(*subjectName);

  der::Reader vr(validity->content);
  TRY_READ(nb, vr.read(), "validity");
  TRY_READ(na, vr.read(), "validity");
  if (!vr.empty()) return fail(malformed("validity"));
  auto notBefore = parseTime(*nb);
  if (!notBefore) return fail(notBefore.error());
  auto notAfter = parseTime(*na);
  if (!notAfter) return fail(notAfter.error());
  cert.notBefore = *notBefore;
  cert.notAfter = *notAfter;

  cert.publicKeyInfo.assign(spki->whole.begin(), spki->whole.end());
  der::Reader kr(spki->content);
  TRY_READ(keyAlg, kr.read(der::tag::Sequence), "public key info");
  TRY_READ(keyBits, kr.read(der::tag::BitString), "public key info");
  if (!kr.empty()) return fail(malformed("public key info"));
  // Only the OID is taken from the algorithm. Parameters after it, such as an EC key's named
  // curve, are not looked at here but remain in publicKeyInfo.
  der::Reader ar(keyAlg->content);
  TRY_READ(keyOid, ar.read(der::tag::Oid), "public key algorithm");
  auto algo = der::oidString(keyOid->content);
  if (!algo) return fail(algo.error());
  cert.publicKeyAlgorithm = *algo;

  TRY_READ(issuerUid, r.readOptional(der::tag::contextPrimitive(1)), "issuer unique id");
  TRY_READ(subjectUid, r.readOptional(der::tag::contextPrimitive(2)), "subject unique id");
  TRY_READ(exts, r.readOptional(der::tag::contextConstructed(3)), "extensions");
  if (!r.empty()) return fail(malformed("tbs certificate"));
  if (*exts) {
    der::Reader er((*exts)->content);
    TRY_READ(list, er.read(der::tag::Sequence), "extensions");
    if (!er.empty()) return fail(malformed("extensions"));
    der::Reader lr(list->content);
    while (!lr.empty()) {
      TRY_READ(ext, lr.read(der::tag::Sequence), "extension");
      der::Reader xr(ext->content);
      TRY_READ(extOid, xr.read(der::tag::Oid), "extension");
      TRY_READ(critical, xr.readOptional(der::tag::Boolean), "extension");
      TRY_READ(value, xr.read(der::tag::OctetString), "extension");
      if (!xr.empty()) return fail(malformed("extension"));
      auto id = der::oidString(extOid->content);
      if (!id) return fail(id.error());
      // Key usage. Other extensions have their outer structure checked and are then passed over.
      if (*id == "2.5.29.15") {
        auto usage = parseKeyUsage(value->content);
        if (!usage) return fail(usage.error());
        cert.keyUsage = *usage;
      }
    }
  }
  return cert;
}

// Each match overwrites the one before, which makes the last one win. A CN without text is passed
// over, so an earlier one stands.
std::string Certificate::commonName() const {
  std::string cn;
  for (const auto& rdn : subject)
    for (const auto& a : rdn)
      if (a.oid == "2.5.4.3" && a.text) cn = *a.text;
  return cn;
}

namespace {

// Goes by code points, so a character of several bytes is copied whole. A space needs its
// backslash only at either end and # only at the start, so #a, b# becomes \#a\, b#.
std::string escapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    std::size_t n;
    const char32_t r = text::decodeRune(v, i, n);
    bool esc = false;
    switch (r) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';': esc = true; break;
      case ' ': esc = i == 0 || i == v.size() - 1; break;
      case '#': esc = i == 0; break;
      default: break;
    }
    if (esc) out += '\\';
    // Values of the single-byte string types come here without a UTF-8 check, so a bad byte is
    // possible; U+FFFD in its place keeps the result valid UTF-8.
    text::appendRune(out, r == text::kInvalid ? char32_t{0xFFFD} : r);
    i += n;
  }
  return out;
}

struct Known {
  const char* oid;
  const char* label;
  bool single;  // one value: the last in the name
};
// In the order in which they are written.
constexpr Known kKnown[] = {
    {"2.5.4.5", "SERIALNUMBER", true}, {"2.5.4.3", "CN", true},           {"2.5.4.11", "OU", false},
    {"2.5.4.10", "O", false},          {"2.5.4.17", "POSTALCODE", false}, {"2.5.4.9", "STREET", false},
    {"2.5.4.7", "L", false},           {"2.5.4.8", "ST", false},          {"2.5.4.6", "C", false},
};

bool isKnown(const std::string& oid) {
  for (const auto& k : kKnown)
    if (oid == k.oid) return true;
  return false;
}

}  // namespace

// Groups the values by type in the order of kKnown, not in the order of the certificate. A name
// holding C=XX, O=A, OU=x, OU=y, CN=z in turn gives CN=z,OU=x+OU=y,O=A,C=XX. Strings that were
// stored or compared elsewhere depend on this order.
std::string nameString(const Name& name) {
  std::vector<std::string> parts;
  for (const auto& k : kKnown) {
    std::vector<const std::string*> values;
    for (const auto& rdn : name)
      for (const auto& a : rdn)
        if (a.oid == k.oid && a.text) values.push_back(&*a.text);
    if (values.empty()) continue;
    if (k.single) {
      // An empty last value drops the whole type, even when an earlier value has text.
      if (values.back()->empty()) continue;
      values = {values.back()};
    }
    std::string part;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) part += '+';
      part += k.label;
      part += '=';
      part += escapeValue(*values[i]);
    }
    parts.push_back(std::move(part));
  }
  std::vector<std::string> others;
  // Types outside the table are written as the hex of their whole DER element: type 1.2.3 with the
  // UTF8String A gives 1.2.3=#0c0141. They follow the known ones, last in the name first.
  for (const auto& rdn : name)
    for (const auto& a : rdn)
      if (!isKnown(a.oid)) others.push_back(a.oid + "=#" + text::hexLower(a.value));
  for (auto it = others.rbegin(); it != others.rend(); ++it) parts.push_back(std::move(*it));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

std::string thumbprint(const Certificate& cert) { return text::hexLower(sha1(cert.der)); }

}  // namespace velquor
