// The settings file: any text loads without failing, and what it loads is
// written back in a form that loads to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.hpp"

namespace {

class OneFile final : public velquor::FileSystem {
 public:
  std::string text;
  velquor::Result<std::string> readFile(const std::string&) override { return text; }
  velquor::Result<std::string> readOwnFile(const std::string&) override { return text; }
  velquor::Status createDirs(const std::string&, unsigned) override { return {}; }
  velquor::Status replaceFile(const std::string&, std::string_view, unsigned) override { return {}; }
  velquor::Result<std::shared_ptr<void>> lockFile(const std::string&) override { std::abort(); }
};

// Stored keys are kept as they are, so the round trip compares them exactly.
class PlainSecrets final : public velquor::SecretProtector {
 public:
  velquor::Result<std::string> protect(std::string_view s) override { return std::string(s); }
  bool isProtected(std::string_view) override { return false; }
  velquor::Result<std::string> unprotect(std::string_view s) override { return std::string(s); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OneFile file;
  PlainSecrets secrets;
  file.text.assign(reinterpret_cast<const char*>(data), size);
  const auto first = velquor::app::loadConfig(file, secrets, "signer.json");
  if (!first) std::abort();  // only an untrusted file fails, and this one is trusted
  file.text = velquor::app::settingsText(first->Server, first->Token);
  const auto again = velquor::app::loadConfig(file, secrets, "signer.json");
  if (!again || again->Server != first->Server || again->Token != first->Token) std::abort();
  return 0;
}
