#include "core/pem.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/base64.hpp"

namespace velquor::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One line without its end, and the rest after it.
std::pair<std::string_view, std::string_view> cutLine(std::string_view s) {
  const auto nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  std::string_view line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, s.substr(nl + 1)};
}

// Where each END line stands, found in one pass so that a file of many
// unended blocks costs no more than one read: label -> line starts, rising.
class EndLines {
 public:
  explicit EndLines(std::string_view data) : data_(data) {}

  // The first line at or after pos that is exactly the END line of label.
  std::size_t find(std::string_view label, std::size_t pos) {
    if (!built_) build();
    const auto it = lines_.find(label);
    if (it == lines_.end()) return std::string_view::npos;
    const auto at = std::lower_bound(it->second.begin(), it->second.end(), pos);
    return at == it->second.end() ? std::string_view::npos : *at;
  }

 private:
  void build() {
    built_ = true;
    for (std::size_t at = 0; at < data_.size();) {
      const auto [line, next] = cutLine(data_.substr(at));
      const std::string_view l = trimRight(line);
      if (l.size() >= kEnd.size() + kDashes.size() && l.starts_with(kEnd) && l.ends_with(kDashes))
        lines_[l.substr(kEnd.size(), l.size() - kEnd.size() - kDashes.size())].push_back(at);
      at = next.empty() ? data_.size() : static_cast<std::size_t>(next.data() - data_.data());
    }
  }

  std::string_view data_;
  bool built_ = false;
  std::unordered_map<std::string_view, std::vector<std::size_t>> lines_;
};

}  // namespace

std::optional<Block> firstBlock(std::string_view data) {
  const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - data.data()); };
  EndLines ends(data);
  // Header lines are skipped from each block's start to the first line
  // without a colon; the end of the last such run is reused when the next
  // block starts inside it, so runs of colon lines are read once.
  std::size_t headerFrom = 0, headerEnd = 0;
  bool headerKnown = false;

  std::string_view rest = data;
  for (;;) {
    // A BEGIN marker counts at the start of the data or of a line.
    std::size_t at = std::string_view::npos;
    for (std::size_t from = 0;;) {
      at = rest.find(kBegin, from);
      if (at == std::string_view::npos || at == 0 || rest[at - 1] == '\n') break;
      from = at + 1;
    }
    if (at == std::string_view::npos) return std::nullopt;
    rest = rest.substr(at + kBegin.size());
    auto [typeLine, body] = cutLine(rest);
    typeLine = trimRight(typeLine);
    if (typeLine.size() < kDashes.size() || !typeLine.ends_with(kDashes)) continue;
    const std::string_view label = typeLine.substr(0, typeLine.size() - kDashes.size());

    // Header lines ("Name: value") come first and are ignored.
    const std::size_t bodyAt = body.empty() ? data.size() : offset(body);
    if (!headerKnown || bodyAt < headerFrom || bodyAt > headerEnd) {
      std::string_view p = body;
      while (!p.empty()) {
        auto [line, next] = cutLine(p);
        if (line.find(':') == std::string_view::npos) break;
        p = next;
      }
      headerFrom = bodyAt;
      headerEnd = p.empty() ? data.size() : offset(p);
      headerKnown = true;
    }
    const std::size_t contentAt = headerEnd;  // never before bodyAt

    // The END line must name the same label and stand alone on its line.
    const std::size_t endAt = ends.find(label, contentAt);
    if (endAt == std::string_view::npos) continue;

    auto bytes = base64::decodeLoose(data.substr(contentAt, endAt - contentAt));
    if (!bytes) continue;
    return Block{std::string(label), std::move(*bytes)};
  }
}

}  // namespace velquor::pem
