#pragma once
// Run by a service manager, the program may well start before its token,
// its reader or pcscd is ready: it waits for the token, looking again every
// turn, rather than ending a run that nobody is there to start again.
#include <chrono>
#include <functional>
#include <optional>

#include "core/context.hpp"
#include "core/logger.hpp"
#include "keys/from_files.hpp"
#include "service/service_manager.hpp"
#include "service/signer_client.hpp"

namespace velquor::app {

struct TokenWait {
  Logger& log;
  ServiceManager& manager;
  signer::Timer& timer;
  std::chrono::nanoseconds every;
};

// Given a first look that found no certificate with a key, looks again
// every turn until one is found or another error comes: either is the
// answer. Nothing when a stop came while waiting. The wait is told once, at
// WARN, and as the manager's status.
std::optional<Result<KeyAndCertificate>> waitForToken(const Context& ctx, Result<KeyAndCertificate> first,
                                                      const std::function<Result<KeyAndCertificate>()>& look,
                                                      const TokenWait& w);

}  // namespace velquor::app
