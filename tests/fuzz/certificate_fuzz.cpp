// A certificate's DER, its names in string form and its thumbprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/calendar.hpp"
#include "core/x509.hpp"

// Bytes that do not parse are an ordinary outcome. Whatever does parse must pass through the name
// and date formatters without crashing, and its thumbprint must be exactly 40 characters long.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cert = velquor::parseCertificate(velquor::der::View(data, size));
  if (!cert) return 0;
  (void)velquor::nameString(cert->subject);
  (void)velquor::nameString(cert->issuer);
  (void)cert->commonName();
  (void)velquor::formatDateUtc(cert->notBefore);
  (void)velquor::formatDateUtc(cert->notAfter);
  if (velquor::thumbprint(*cert).size() != 40) std::abort();
  return 0;
}
