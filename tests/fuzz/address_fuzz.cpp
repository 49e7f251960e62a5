// The workspace address test: an allowed address always parses, with a
// scheme the program can speak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto url = velquor::app::parseUrl(address);
  if (velquor::app::addressAllowed(address) && (!url || (url->scheme != "https" && url->scheme != "http")))
    std::abort();
  return 0;
}
