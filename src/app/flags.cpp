#include "app/flags.hpp"

#include <optional>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace velquor::app {
namespace {

struct Flag {
  const char* name;
  const char* type;
  std::string help;
  std::string CommandLine::*text = nullptr;  // null for -every
  const char* shownDefault = nullptr;
};

const Flag* flags() {
  // Alphabetical: the order of the usage listing.
  static const Flag list[] = {
      {"cert", "string", "which e-seal certificate, when there are several: part of its name or its thumbprint",
       &CommandLine::cert},
      {"cert-file", "string", "a certificate file (PEM or DER), instead of the certificate store",
       &CommandLine::certFile},
      {"every", "duration", "how often to look for documents to sign", nullptr, "5s"},
      {"key-file", "string", "the certificate's private key (PEM), with -cert-file", &CommandLine::keyFile},
      {"server", "string", std::string("the workspace's address, e.g. ") + kExampleAddress, &CommandLine::server},
      {"token", "string", "the key from Velquor: Settings \xE2\x86\x92 Invoicing \xE2\x86\x92 signing program",
       &CommandLine::token},
      {nullptr, nullptr, {}},
  };
  return list;
}

const Flag* find(std::string_view name) {
  for (const Flag* f = flags(); f->name; ++f)
    if (name == f->name) return f;
  return nullptr;
}

}  // namespace

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* f = flags(); f->name; ++f) {
    out += "  -" + std::string(f->name) + " " + f->type + "\n    \t" + f->help;
    if (f->shownDefault) out += std::string(" (default ") + f->shownDefault + ")";
    out += '\n';
  }
  return out;
}

ParseResult parseCommandLine(std::span<const std::string> args, std::string tokenDefault) {
  ParseResult res;
  res.values.token = std::move(tokenDefault);
  auto error = [&](std::string line) {
    res.outcome = ParseOutcome::Error;
    res.error = std::move(line);
    return res;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    ArgumentSpan at{i - 1, 0};
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      at.offset = minuses + eq + 1;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        res.outcome = ParseOutcome::Help;
        return res;
      }
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i >= args.size()) return error("flag needs an argument: -" + std::string(name));
      at = {i, 0};
      value = args[i++];
    }
    if (f->text == &CommandLine::token) res.values.secrets.push_back(at);
    if (f->text) {
      res.values.*(f->text) = *value;
    } else {
      const auto d = parseDuration(*value);
      if (!d)
        return error("invalid value " + text::quote(*value) + " for flag -" + std::string(name) + ": parse error");
      res.values.every = *d;
    }
  }
  return res;
}

}  // namespace velquor::app
