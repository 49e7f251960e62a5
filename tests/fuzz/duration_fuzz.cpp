// The -every value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/duration.hpp"

// The result is dropped, so text the parser refuses is as good as a valid duration.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velquor::parseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
