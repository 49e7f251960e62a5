#pragma once
// The one wrapper for failed libcrypto calls: names the call and keeps
// OpenSSL's error code and text.
#include <openssl/err.h>

#include <string>

#include "core/error.hpp"

namespace velquor::posix {

inline Error opensslError(const char* call) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::system(std::string(call) + ": " + buf, static_cast<std::int64_t>(code));
}

}  // namespace velquor::posix
