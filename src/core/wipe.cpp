#include "core/wipe.hpp"

#include <cstring>

namespace velquor {

void wipe(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The barrier says the cleared bytes may yet be read, so the compiler must
  // keep the memset even just before a free (a byte-by-byte volatile loop is
  // as sure and costs some forty times more on libcurl's 64 KiB blocks).
  __asm__ __volatile__("" : : "r"(p) : "memory");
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
