#pragma once
// Clearing memory that held a secret (a private key, a PIN), in a way the
// optimiser cannot drop, and byte buffers that clear themselves.
#include <algorithm>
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

// Text that stays secret in memory (the access key): always in a heap block
// that is cleared when freed, never in a string's inline buffer, which a
// copy on the stack would leave behind uncleared.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view s) : SecretText(s, {}) {}
  SecretText(std::string_view a, std::string_view b) {
    // Sized once, zeros ending it for C interfaces that read a string.
    bytes_.resize(a.size() + b.size() + 1);
    std::copy(a.begin(), a.end(), bytes_.begin());
    std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(a.size()));
  }
  std::string_view view() const {
    return bytes_.empty() ? std::string_view() : std::string_view(bytes_.data(), bytes_.size() - 1);
  }
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
  bool empty() const { return view().empty(); }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace velquor
