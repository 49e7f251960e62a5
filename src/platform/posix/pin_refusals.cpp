#include "platform/posix/pin_refusals.hpp"

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "core/text.hpp"

namespace velquor::posix {
namespace {

// One line each: "v1 SERIAL-HEX DEVICE INODE SIZE MODIFIED-NS".
constexpr std::string_view kVersion = "v1";

std::string hexOf(const std::string& s) {
  return text::hexLower({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace

Result<std::vector<PinRefusals::Entry>> PinRefusals::load() {
  std::vector<Entry> out = thisRun_;
  if (!path_) return out;
  auto text = readOwnFile(*path_);
  if (!text) {  // neither the folder nor the file there yet: nothing refused
    if (text.error().code() == ENOENT) return out;
    return fail(text.error());
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string version, token;
    Entry e;
    if (!(words >> version >> token >> e.file.device >> e.file.inode >> e.file.size >> e.file.modifiedNs) ||
        version != kVersion)
      continue;  // a line of a later version, or damaged: not ours to read
    e.token = token;
    out.push_back(e);
  }
  return out;
}

Result<bool> PinRefusals::refused(const std::string& token, const FileId& file) {
  auto all = load();
  if (!all) return fail(all.error());
  const Entry want{hexOf(token), file};
  return std::find(all->begin(), all->end(), want) != all->end();
}

Status PinRefusals::remember(const std::string& token, const FileId& file) {
  const Entry e{hexOf(token), file};
  if (std::find(thisRun_.begin(), thisRun_.end(), e) == thisRun_.end()) thisRun_.push_back(e);
  if (!path_) return {};
  auto all = load();
  if (!all) return fail(all.error());
  if (auto made = makeDirs(folderOf(*path_), 0700); !made) return made;
  if (auto own = checkOwnFolder(folderOf(*path_)); !own) return own;
  std::vector<Entry> unique;
  for (const auto& r : *all)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  std::string text;
  for (const auto& r : unique) {
    text += std::string(kVersion) + " " + r.token + " " + std::to_string(r.file.device) + " " +
            std::to_string(r.file.inode) + " " + std::to_string(r.file.size) + " " +
            std::to_string(r.file.modifiedNs) + "\n";
  }
  return replaceFileAtomically(*path_, text, 0600);
}

}  // namespace velquor::posix
