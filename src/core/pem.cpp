#include "core/pem.hpp"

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

}  // namespace

std::optional<Block> firstBlock(std::string_view data) {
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
    std::string_view p = body;
    for (;;) {
      if (p.empty()) break;
      auto [line, next] = cutLine(p);
      if (line.find(':') == std::string_view::npos) break;
      p = next;
    }

    // The END line must name the same label and stand alone on its line.
    const std::string endLine = std::string(kEnd) + std::string(label) + std::string(kDashes);
    std::size_t endAt = std::string_view::npos;
    if (p.starts_with(endLine)) {
      endAt = 0;
    } else if (const auto f = p.find("\n" + endLine); f != std::string_view::npos) {
      endAt = f + 1;
    }
    if (endAt == std::string_view::npos) continue;
    const auto [endText, after] = cutLine(p.substr(endAt));
    if (trimRight(endText) != endLine) continue;
    (void)after;

    auto bytes = base64::decodeLoose(p.substr(0, endAt));
    if (!bytes) continue;
    return Block{std::string(label), std::move(*bytes)};
  }
}

}  // namespace velquor::pem
