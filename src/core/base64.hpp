#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquor::base64 {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, "=" padding, no line breaks.
std::string encode(std::span<const std::uint8_t> data);

// Standard alphabet; the text must be padded to a multiple of 4. Carriage
// returns and line feeds are skipped; anything else out of place fails.
std::optional<Bytes> decode(std::string_view text);

// As decode, but every ASCII white space character is skipped (PEM bodies).
std::optional<Bytes> decodeLoose(std::string_view text);

}  // namespace velquor::base64
