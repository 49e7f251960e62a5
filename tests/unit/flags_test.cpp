/*
 * Checks the command-line parser, its usage text and the hiding of -token values. Parsing takes
 * the arguments after the program's name and the environment's token, and gives an outcome, an
 * error text and the values, with the place of each token value among them. The last test finds
 * such places with tokenValues and blanks them in a raw Windows command line, which also holds the
 * program's name.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace velquor::app {
namespace {

using namespace std::chrono_literals;

ParseResult parse(std::vector<std::string> args, std::string env = "") { return parseCommandLine(args, env); }

TEST(ParseCommandLine, AcceptsTheSpellingsOfAnOption) {
  // Only the first = parts name from value, so -cert=x=y gives x=y. The word rest is no option and
  // ends the parsing, so -ignored raises no error.
  const auto r = parse({"-server", "https://a", "--token=t", "-cert=x=y", "--cert-file", "c.pem", "-key-file=k.pem",
                        "-every", "1m30s", "rest", "-ignored"});
  ASSERT_EQ(r.outcome, ParseOutcome::Ok);
  EXPECT_EQ(r.values.server, "https://a");
  EXPECT_EQ(r.values.token, "t");
  EXPECT_EQ(r.values.cert, "x=y");
  EXPECT_EQ(r.values.certFile, "c.pem");
  EXPECT_EQ(r.values.keyFile, "k.pem");
  EXPECT_EQ(r.values.every, 90s);

  // A double dash and a lone dash both end the options, so -bogus is not looked up.
  EXPECT_EQ(parse({"--", "-bogus"}).outcome, ParseOutcome::Ok);
  EXPECT_EQ(parse({"-", "-bogus"}).outcome, ParseOutcome::Ok);
  EXPECT_EQ(parse({"-every", "0"}).values.every, 0ns);
  EXPECT_EQ(parse({}).values.every, 5s);
}

TEST(ParseCommandLine, TheEnvironmentIsTheTokenDefault) {
  EXPECT_EQ(parse({}, "from-env").values.token, "from-env");
  EXPECT_EQ(parse({"-token", "mine"}, "from-env").values.token, "mine");
  // An empty value given outright still replaces the environment's.
  EXPECT_EQ(parse({"-token="}, "from-env").values.token, "");
}

TEST(ParseCommandLine, SaysWhereEachTokenValueStands) {
  // Even when a later option fails, so that every value given can be hidden.
  const std::vector<std::string> args{"-token", "first", "--token=second", "-token=", "-bogus"};
  const auto r = parse(args);
  EXPECT_EQ(r.outcome, ParseOutcome::Error);
  ASSERT_EQ(r.values.secrets.size(), 3u);
  const char* want[] = {"first", "second", ""};
  for (std::size_t k = 0; k < 3; ++k) {
    // A place is an argument's index and the offset where its value starts: "first" is at {1, 0},
    // "second" at {2, 8}, after "--token=", and the empty value at {3, 7}, the very end of its
    // argument.
    const auto [index, offset] = r.values.secrets[k];
    EXPECT_EQ(args[index].substr(offset), want[k]) << k;
  }
}

TEST(ParseCommandLine, ReportsErrorsAndHelp) {
  // The 5 is refused for want of a unit. A refused value is quoted with escapes, so a quote or a
  // newline in it cannot break up the message.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-every", "5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-every=\"x\n"}, "invalid value \"\\\"x\\n\" for flag -every: parse error"},
      {{"---server", "a"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : errors) {
    const auto r = parse(args);
    EXPECT_EQ(r.outcome, ParseOutcome::Error) << want;
    EXPECT_EQ(r.error, want);
  }
  // Help is an outcome apart from an error, even when -h is given a value.
  for (const char* h : {"-h", "-help", "--help", "-h=1"}) EXPECT_EQ(parse({h}).outcome, ParseOutcome::Help) << h;
}

TEST(Usage, ListsTheOptionsAlphabeticallyWithTheEveryDefaultOnly) {
  EXPECT_EQ(usage("/usr/bin/velquor-signer"),
            "Usage of /usr/bin/velquor-signer:\n"
            "  -cert string\n"
            "    \twhich e-seal certificate, when there are several: part of its name or its thumbprint\n"
            "  -cert-file string\n"
            "    \ta certificate file (PEM or DER), instead of the certificate store\n"
            "  -every duration\n"
            "    \thow often to look for documents to sign (default 5s)\n"
            "  -key-file string\n"
            "    \tthe certificate's private key (PEM), with -cert-file\n"
            "  -server string\n"
            "    \tthe workspace's address, e.g. https://yourcompany.velquor.com\n"
            "  -token string\n"
            "    \tthe key from Velquor: Settings \xE2\x86\x92 Invoicing \xE2\x86\x92 signing program\n");
}

// Every -token value, wherever it stands, blanked in what another user reads:
// the POSIX arguments, and the raw Windows command line.
TEST(TokenValues, AreFoundWhereverTheyStandAndBlankedInAWindowsCommandLine) {
  struct Case {
    std::vector<std::string> args;  // after the program's name
    std::u16string windows;         // the same as a Windows command line
    std::u16string blanked;
  };
  // Each character of a value becomes one blank, so the line keeps its length. Quotes and escapes
  // written within the value go too: "a b\"c" takes 8 characters with its quotes and leaves 8
  // blanks. A quote that opens before -token= stays.
  const Case cases[] = {
      {{"-token", "k1"}, u"v.exe -token k1", u"v.exe -token   "},
      {{"-token=k1", "-server", "s"}, u"v.exe -token=k1 -server s", u"v.exe -token=   -server s"},
      {{"-server", "s", "stray", "-token", "k1"}, u"v.exe -server s stray -token k1", u"v.exe -server s stray -token   "},
      {{"--", "--token=k1"}, u"\"C:\\P F\\v.exe\" -- --token=k1", u"\"C:\\P F\\v.exe\" -- --token=  "},
      {{"-token", "a b\"c"}, u"v.exe -token \"a b\\\"c\"", u"v.exe -token         "},
      {{"-token=a b", "x"}, u"v.exe \"-token=a b\" x", u"v.exe \"-token=     x"},
      // The value of another option is not a -token.
      {{"-cert", "-token", "-server", "s"}, u"v.exe -cert -token -server s", u"v.exe -cert -token -server s"},
      {{"-token"}, u"v.exe -token", u"v.exe -token"},
      // The program's name partly quoted: it goes on to the next blank outside quotes.
      {{"-server", "s", "-token", "K"}, u"\"C:\\P F\"\\v.exe -server s -token K", u"\"C:\\P F\"\\v.exe -server s -token  "},
      {{"-token", "K"}, u"C:\\P\" \"F\\v.exe -token K", u"C:\\P\" \"F\\v.exe -token  "},
  };
  for (const auto& c : cases) {
    std::vector<ArgumentSpan> spans = tokenValues(c.args);
    // tokenValues counts from the first argument, the Windows line from the program's name: for
    // -token k1 the value's index goes from 1 to 2.
    for (auto& s : spans) ++s.index;  // past the program's name
    std::u16string line = c.windows;
    blankWindowsTokens(line, spans);
    EXPECT_TRUE(line == c.blanked) << c.args.size() << " " << std::string(line.begin(), line.end());
    // The line must split into as many ranges as there are arguments, plus the name; with any
    // other split the indexes would point at the wrong words.
    EXPECT_EQ(windowsArgumentRanges(c.windows).size(), c.args.size() + 1) << c.args.size();
  }
}

}  // namespace
}  // namespace velquor::app
