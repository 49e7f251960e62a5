// The three private-key forms, each given the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keys/key_der.hpp"

using namespace velquor::keys;

namespace {

// Whatever a parser accepts must be usable as it claims to be.
void check(const velquor::Result<ParsedKey>& key) {
  if (!key) return;
  if (key->kind == KeyKind::Ec && key->ec.scalar.size() != curveBytes(key->ec.curve)) std::abort();
  if ((key->kind == KeyKind::Ed25519 || key->kind == KeyKind::X25519) && key->seed.size() != 32) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velquor::der::View bytes(data, size);
  check(parsePkcs8(bytes));
  check(parsePkcs1(bytes));
  check(parseSec1(bytes));
  return 0;
}
