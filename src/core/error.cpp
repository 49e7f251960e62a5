/*
 * Builds errors and searches their chains. Wrapping copies the cause's text into the new message
 * and keeps the cause itself as a shared, immutable link, which is() follows inwards.
 */
#include "core/error.hpp"

namespace velquor {

Error Error::wrap(std::string_view prefix, Error cause) {
  // Kind and code stay unset here; the cause keeps its own.
  Error e;
  e.message_.reserve(prefix.size() + 2 + cause.message_.size());
  e.message_.append(prefix).append(": ").append(cause.message_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::system(std::string message, std::int64_t code) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::system(const ErrorKind& kind, std::string message, std::int64_t code) {
  Error e(kind, std::move(message));
  e.code_ = code;
  return e;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->kind_ == &kind) return true;
  return false;
}

}  // namespace velquor
