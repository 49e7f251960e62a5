#pragma once
// Errors are values: a message, an optional kind for identity tests, an
// optional system code, and the cause they wrap, reachable to any depth.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#if __has_include(<expected>) && (__cplusplus > 202002L)
#include <expected>
#endif
#if defined(__cpp_lib_expected)
namespace velquor {
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using unexpected = std::unexpected<E>;
}  // namespace velquor
#else
#include "core/expected_fallback.hpp"
namespace velquor {
template <class T, class E>
using expected = fallback::expected<T, E>;
template <class E>
using unexpected = fallback::unexpected<E>;
}  // namespace velquor
#endif

namespace velquor {

// A kind is compared by address: one object per kind for the whole process.
struct ErrorKind {
  const char* name;
};

// Marked so that an error made and then dropped does not compile quietly.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // "prefix: cause", keeping the cause reachable.
  static Error wrap(std::string_view prefix, Error cause);
  // A system call failure: the system's own message and its code.
  static Error system(std::string message, std::int64_t code);
  static Error system(const ErrorKind& kind, std::string message, std::int64_t code);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  std::int64_t code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the given kind.
  bool is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::int64_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A file or folder of the program's own that another user could have put
// there or changed: refused, never read as if it were the user's.
inline constexpr ErrorKind kUntrusted{"untrusted"};

// A value or the error that kept it from being made. Its own type rather
// than an alias, so that a result left unread is a diagnostic: a failure
// dropped by `f();` is always a mistake; one dropped on purpose says so,
// `(void)f();`, beside its reason.
template <class T>
class [[nodiscard]] Result : public expected<T, Error> {
  using Base = expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT: as expected converts
};
using Status = Result<void>;

[[nodiscard]] inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
[[nodiscard]] inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }
[[nodiscard]] inline unexpected<Error> wrapped(std::string_view prefix, Error cause) {
  return unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace velquor
