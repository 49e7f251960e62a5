#include "core/wipe.hpp"

namespace velquor {

void wipe(void* p, std::size_t n) {
  // Each store goes through a volatile pointer, which the compiler must keep.
  auto* v = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

void appendWiping(std::string& to, std::string_view more) {
  if (to.size() + more.size() > to.capacity()) {
    std::string bigger;
    bigger.reserve(2 * (to.size() + more.size()));
    bigger.append(to);
    wipe(to);
    to.swap(bigger);
  }
  to.append(more);
}

}  // namespace velquor
