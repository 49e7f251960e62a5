#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/der.hpp"

namespace velquor::pem {

struct Block {
  std::string label;
  der::Bytes bytes;
};

// The first well-formed block: text before it is skipped, malformed blocks
// are passed over, header lines are ignored.
std::optional<Block> firstBlock(std::string_view data);

}  // namespace velquor::pem
