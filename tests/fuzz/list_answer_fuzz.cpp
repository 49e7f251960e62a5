// The workspace's list answer: whatever arrives is a list or a clean error,
// read whole or as cut at the transport's limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/signer_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)velquor::signer::decodeRequests(body);
  if (auto cut = velquor::signer::decodeRequestList(body, true); cut && !cut->cut) {
    // Not cut: exactly what the whole read gives.
    auto whole = velquor::signer::decodeRequests(body);
    if (!whole || whole->size() != cut->requests.size()) __builtin_trap();
  }
  return 0;
}
