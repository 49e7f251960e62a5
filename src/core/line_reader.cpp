/*
 * Cuts blocks from a byte source into lines. Bytes from pos_ to len_ are still unread and wait for
 * the next call.
 */
#include "core/line_reader.hpp"

#include <algorithm>

#include "core/wipe.hpp"

namespace velquor {

std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      pos_ = 0;
      len_ = src_.read(buf_.data(), buf_.size());
      // A last line without a line feed is returned as it is.
      if (len_ == 0) return line;
    }
    const auto* begin = buf_.data() + pos_;
    const auto* end = buf_.data() + len_;
    const auto* nl = std::find(begin, end, '\n');
    if (nl != end) {
      line.append(begin, nl + 1);
      pos_ += static_cast<std::size_t>(nl + 1 - begin);
      return line;
    }
    line.append(begin, end);
    pos_ = len_;
  }
}

void LineReader::wipeConsumed() { wipe(buf_.data(), pos_); }

}  // namespace velquor
