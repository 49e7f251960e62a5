// PEM text: the first well-formed block or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velquor::pem::firstBlock(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
