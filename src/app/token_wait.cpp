/*
 * Turns a missing certificate into a wait. A first result that is a success or another error
 * passes straight through; otherwise look runs after each waitAlive until the outcome changes.
 */
#include "app/token_wait.hpp"

#include "keys/store.hpp"

namespace velquor::app {

std::optional<Result<KeyAndCertificate>> waitForToken(const Context& ctx, Result<KeyAndCertificate> first,
                                                      const std::function<Result<KeyAndCertificate>()>& look,
                                                      const TokenWait& w) {
  Result<KeyAndCertificate> source = std::move(first);
  if (source || !source.error().is(keys::kNoCertificate)) return source;
  w.log.warn(source.error().message());
  w.manager.status("waiting for the token: " + source.error().message());
  while (!source && source.error().is(keys::kNoCertificate)) {
    // The empty optional tells a stop apart from a failed look.
    if (signer::waitAlive(ctx, w.timer, w.every, &w.manager)) return std::nullopt;
    w.manager.alive();
    source = look();
  }
  return source;
}

}  // namespace velquor::app
