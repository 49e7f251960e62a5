#pragma once
// Clearing memory that held a secret (a private key, a PIN), in a way the
// optimiser cannot drop, and byte buffers that clear themselves.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace velquor {

void wipe(void* p, std::size_t n);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
template <class T, class A>
void wipe(std::vector<T, A>& v) {
  wipe(v.data(), v.size() * sizeof(T));
}

// Appends to text that may be secret; should the buffer have to grow, the
// old one is cleared before it is freed.
void appendWiping(std::string& to, std::string_view more);

// An allocator that clears every block it gives back, so that neither the
// last buffer nor one left behind by growth keeps a secret.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace velquor
