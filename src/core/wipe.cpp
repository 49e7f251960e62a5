#include "core/wipe.hpp"

namespace velquor {

void wipe(void* p, std::size_t n) {
  // Each store goes through a volatile pointer, which the compiler must keep.
  auto* v = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace velquor
