// The workspace's list answer: whatever arrives is a list or a clean error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/signer_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velquor::signer::decodeRequests(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
