#pragma once
#include <chrono>
#include <optional>
#include <string_view>

namespace velquor {

// A decimal number, optionally signed and with a fraction, and a unit (ns,
// us, µs, ms, s, m, h), repeated as in "1m30s"; a bare "0" needs no unit.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace velquor
