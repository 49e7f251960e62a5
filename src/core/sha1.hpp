#pragma once
// SHA-1, for certificate thumbprints only (not for any security decision).
#include <array>
#include <cstdint>
#include <span>

namespace velquor {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);

}  // namespace velquor
