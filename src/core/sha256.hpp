#pragma once
// SHA-256 and HMAC-SHA-256 of the core's own, so that what the program keeps
// of a PIN is the same keyed digest on every system.
#include <array>
#include <cstdint>
#include <span>

namespace velquor {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// RFC 2104; the padded key and the inner state are cleared before it returns.
std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace velquor
