#pragma once
#include <span>
#include <string>

#include "platform/system.hpp"

namespace velquor::app {

// The whole program: gives the exit status (0, 1 or 2).
int run(std::span<const std::string> argv, System& sys);

}  // namespace velquor::app
