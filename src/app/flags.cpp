/*
 * Turns command-line arguments into a CommandLine and finds where the token values sit, so that a
 * caller can overwrite them. One table drives both the usage listing and the parser. The parser
 * notes the place of each token value it consumes and where it stopped; tokenValues adds to those
 * places by scanning what the parse left over. The Windows half works on the raw command line
 * instead: it splits that into ranges and blanks the ranges that such places point to.
 */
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
  // Says which string of CommandLine the option fills, so the parser needs no branch per option.
  std::string CommandLine::*text = nullptr;  // null for -every
  // Only printed by usage; the parser never applies it.
  const char* shownDefault = nullptr;
};

// The list is built once, on the first call, and ends with an entry whose name is null. The loops
// in find and usage stop there, so that entry must stay last.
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
  // Values read before the error, the token included, stay in the returned result.
  auto error = [&](std::string line) {
    res.outcome = ParseOutcome::Error;
    res.error = std::move(line);
    return res;
  };
  // The step records i after each complete option, so stoppedAt ends at the first argument not
  // consumed.
  for (std::size_t i = 0; i < args.size(); res.stoppedAt = i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        res.stoppedAt = i + 1;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // i has already moved on, so i - 1 is the option itself.
    ArgumentSpan at{i - 1, 0};
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      // The offset counts from the start of the whole argument: for "-token=abc" it is 1 + 5 + 1 =
      // 7, the position of "a".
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
      // The next argument is taken whatever it looks like: "-cert -token" sets cert to "-token".
      value = args[i++];
    }
    // A repeated option overwrites the earlier value, but each token's place is kept, so "-token a
    // -token b" yields two places.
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

std::vector<ArgumentSpan> tokenValues(std::span<const std::string> args) {
  const auto parsed = parseCommandLine(args, "");
  // When the parse failed, every argument is looked at.
  std::vector<ArgumentSpan> out;
  if (parsed.outcome == ParseOutcome::Ok) out = parsed.values.secrets;
  // After a good parse only the leftover arguments need the scan; the parser has recorded the
  // rest.
  const std::size_t from = parsed.outcome == ParseOutcome::Ok ? parsed.stoppedAt : 0;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string_view a = args[i];
    for (const std::string_view name : {"-token", "--token"}) {
      if (a == name) {
        if (i + 1 < args.size()) out.push_back({i + 1, 0});
      } else if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
        out.push_back({i, name.size() + 1});
      }
    }
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> windowsArgumentRanges(std::u16string_view cmd) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  const auto blank = [&](std::size_t k) { return cmd[k] == u' ' || cmd[k] == u'\t'; };
  // The program's name, by the C runtime's rule: each quote turns quoting on
  // or off, no escapes, and a blank outside quotes ends it. So
  // "C:\P F"\v.exe and C:\P" "F\v.exe are one name each.
  if (i < cmd.size()) {
    const std::size_t begin = i;
    for (bool quoted = false; i < cmd.size() && (quoted || !blank(i)); ++i)
      if (cmd[i] == u'"') quoted = !quoted;
    out.emplace_back(begin, i);
  }
  for (;;) {
    while (i < cmd.size() && blank(i)) ++i;
    if (i >= cmd.size()) break;
    const std::size_t begin = i;
    bool quoted = false;
    while (i < cmd.size() && (quoted || !blank(i))) {
      std::size_t slashes = 0;
      while (i < cmd.size() && cmd[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i >= cmd.size()) break;
      if (cmd[i] == u'"') {
        // An even run of backslashes leaves the quote active; an odd run escapes it, so a\"b is
        // one argument with a literal quote.
        if (slashes % 2 == 0) {
          if (quoted && i + 1 < cmd.size() && cmd[i + 1] == u'"') {
            ++i;  // "" inside quotes: a quote
          } else {
            quoted = !quoted;
          }
        }
        // Steps past the quote in every case; for a doubled quote this is the second one, and
        // quoting stays on.
        ++i;
      } else if (slashes == 0) {
        // After backslashes with no quote behind them, i stays put, so the outer condition can
        // still see a blank there and end the argument.
        ++i;
      }
    }
    out.emplace_back(begin, i);
  }
  return out;
}

// Range 0 is the program's name, so the indexes passed in must count it too. Blanking keeps the
// length, so ranges computed once stay right for each secret.
void blankWindowsTokens(std::u16string& cmd, std::span<const ArgumentSpan> secrets) {
  const auto ranges = windowsArgumentRanges(cmd);
  for (const auto& s : secrets) {
    if (s.index >= ranges.size()) continue;
    auto [begin, end] = ranges[s.index];
    // The offset only tells the two forms apart. It can't be used as a position, because raw text
    // may hold quotes that the parsed argument lacks: in "-token=a b" with its quotes, the value
    // starts one character later.
    if (s.offset > 0) {
      // -token=value: from after the first "=", however it is quoted.
      std::size_t eq = begin;
      while (eq < end && cmd[eq] != u'=') ++eq;
      begin = eq < end ? eq + 1 : end;
    }
    // Quotes too: an escaped one is part of the value.
    for (std::size_t k = begin; k < end; ++k) cmd[k] = u' ';
  }
}

}  // namespace velquor::app
