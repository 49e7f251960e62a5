#pragma once
#include <span>
#include <string>

#include "platform/system.hpp"

namespace velquor::app {

// The whole program: gives the exit status (0, 1 or 2). The -token values
// in argv are cleared once read.
int run(std::span<std::string> argv, System& sys);

}  // namespace velquor::app
