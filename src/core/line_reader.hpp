#pragma once
#include <array>
#include <cstddef>
#include <string>

namespace velquor {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end of input or on a failure.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// A buffered reader of lines (4096-byte buffer), as both prompts share it.
class LineReader {
 public:
  explicit LineReader(ByteSource& src) : src_(src) {}
  // Up to and including the next line feed, or to the end of input.
  std::string readLine();
  // Clears what has been read out of the buffer (a PIN just read).
  void wipeConsumed();

 private:
  ByteSource& src_;
  std::array<char, 4096> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace velquor
