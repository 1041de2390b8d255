/*
 * Checks the parser that app::registerOptions sets up on a FlagSet: the exact usage text, which
 * argument lists fill which app::Options fields, and which lists are refused with which message.
 * parse and usage each build a fresh FlagSet over their own Options, so no case sees another's
 * state. Refused cases compare their diagnostics with a freshly built usage text.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/options.h"

namespace {

using app::FlagSet;
using Outcome = FlagSet::Outcome;

// What one Parse call leaves behind: the outcome, the options it filled in, and the text meant for
// the user, which stays empty when parsing succeeds.
struct Parsed {
  Outcome outcome;
  app::Options opts;
  std::string diagnostics;
};

// args holds the arguments without a program name, and the name given to FlagSet shows only in the
// usage heading. registerOptions binds each flag to a field of p.opts, so Parse writes straight
// into the returned options.
Parsed parse(std::vector<std::string> args) {
  Parsed p{};
  FlagSet flags("/opt/tavro/tavro-sign");
  app::registerOptions(flags, p.opts);
  p.outcome = flags.Parse(args, p.diagnostics);
  return p;
}

// The Linux build adds its PKCS#11 module option.
#if defined(_WIN32)
constexpr const char* kPlatformUsage = "";
#else
// Only non-Windows builds register -pkcs11-module. The expected text lists flags sorted by name,
// so this entry falls between -no-autostart-repair and -pkcs12.
constexpr const char* kPlatformUsage =
    "  -pkcs11-module string\n    \tpath to one PKCS#11 module to use instead of the modules registered with "
    "p11-kit (Linux)\n";
#endif

std::string usage() {
  app::Options o;
  FlagSet flags("/opt/tavro/tavro-sign");
  app::registerOptions(flags, o);
  return flags.Usage();
}

// Each flag takes two lines. The first is two spaces, a dash and the name, then 'string' or
// 'value' for a flag that takes text and nothing for an on/off flag. The second is four spaces, a
// tab and the description.
TEST(Flags, UsageTextShape) {
  EXPECT_EQ(usage(),
            "Usage of /opt/tavro/tavro-sign:\n"
            "  -allow-http-localhost\n    \tdev only: also accept http://localhost / http://127.0.0.1 origins\n"
            "  -allow-origin value\n    \tadditionally accept this exact origin (repeatable); for staging and "
            "white-label hosts\n"
            "  -autostart-status\n    \treport whether the signer starts by itself at sign-in, and exit\n"
            "  -no-autostart-repair\n    \tdo not put back a missing sign-in entry\n" +
                std::string(kPlatformUsage) +
            "  -pkcs12 string\n    \tpath to a PKCS#12 (.p12/.pfx) DSC to sign with instead of the PKCS#11 tokens "
            "(Linux); on Windows the certificate store is used\n"
            "  -pkcs12-password string\n    \tpassword for the PKCS#12 file (or set TAVRO_SIGN_P12_PASSWORD)\n"
            "  -roots string\n    \tdirectory of extra root PEMs to trust alongside the compiled-in CCA India 2022 "
            "root (optional)\n"
            "  -strict\n    \treject certificates that do not chain to a trusted root, instead of falling back to "
            "the CA-name check\n"
            "  -version\n    \tprint version and exit\n");
}

TEST(Flags, AcceptedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string pkcs12, roots;
    bool strict, allowLoopback, version;
    std::vector<std::string> origins;
  };
  // A text flag takes the next word whatever it looks like, so '-pkcs12 -strict' sets the path to
  // '-strict'. An on/off flag never takes one, so in '-strict false -version -x' the word 'false'
  // ends parsing and -version stays off.
  const Case cases[] = {
      {"nothing", {}, "", "", false, false, false, {}},
      {"one and two dashes", {"-strict", "--version"}, "", "", true, false, true, {}},
      {"text joined and separate", {"-pkcs12=a.p12", "--roots", "/r"}, "a.p12", "/r", false, false, false, {}},
      {"text value that looks like an option", {"-pkcs12", "-strict"}, "-strict", "", false, false, false, {}},
      {"empty joined text", {"-roots="}, "", "", false, false, false, {}},
      {"value keeps later equals signs", {"-roots=a=b"}, "", "a=b", false, false, false, {}},
      {"last text wins", {"-pkcs12", "a", "-pkcs12=b"}, "b", "", false, false, false, {}},
      {"repeated origin in order, empty kept",
       {"-allow-origin", "https://a", "--allow-origin=https://b", "-allow-origin="}, "", "", false, false, false,
       {"https://a", "https://b", ""}},
      {"flag false joined", {"-strict", "-strict=false"}, "", "", false, false, false, {}},
      {"flag values", {"-strict=T", "-allow-http-localhost=1", "-version=True"}, "", "", true, true, true, {}},
      {"flag takes no separate value: the word ends parsing",
       {"-strict", "false", "-version", "-x"}, "", "", true, false, false, {}},
      {"first non-dash argument ends parsing", {"run", "-strict"}, "", "", false, false, false, {}},
      {"lone dash ends parsing", {"-", "-strict"}, "", "", false, false, false, {}},
      {"double dash ends parsing", {"--", "-strict"}, "", "", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.args);
    ASSERT_EQ(p.outcome, Outcome::kParsed) << p.diagnostics;
    EXPECT_EQ(p.diagnostics, "");
    EXPECT_EQ(p.opts.Pkcs12, c.pkcs12);
    EXPECT_EQ(p.opts.Roots, c.roots);
    EXPECT_EQ(p.opts.Strict, c.strict);
    EXPECT_EQ(p.opts.AllowHttpLocalhost, c.allowLoopback);
    EXPECT_EQ(p.opts.Version, c.version);
    // AllowOrigin keeps every value in order, empty ones included, whereas a repeated text flag
    // keeps only its last value.
    EXPECT_EQ(p.opts.AllowOrigin.Items(), c.origins);
  }
}

TEST(Flags, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // the line before the usage text; empty for help
  };
  // '-help=x' still gives help, and the unknown flag after it is never reported. An error stops at
  // the first bad word. Messages name the flag with one dash and without its value.
  const Case cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-help=x", "-nope"}, Outcome::kHelp, ""},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Outcome::kError, "flag provided but not defined: -nope"},
      {{"-Strict"}, Outcome::kError, "flag provided but not defined: -Strict"},
      {{"-roots"}, Outcome::kError, "flag needs an argument: -roots"},
      {{"-allow-origin"}, Outcome::kError, "flag needs an argument: -allow-origin"},
      {{"-strict=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -strict: parse error"},
      {{"-version="}, Outcome::kError, "invalid boolean value \"\" for -version: parse error"},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"-strict", "-nope", "-version"}, Outcome::kError, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // An empty message marks help, whose diagnostics are the usage text alone.
    const std::string expected = c.message.empty() ? usage() : c.message + "\n" + usage();
    EXPECT_EQ(p.diagnostics, expected);
  }
}

// String joins the items with commas as they are, so the empty second item leaves two commas side
// by side; with no items the result is empty.
TEST(Flags, StringListShowsItemsJoinedByComma) {
  app::StringList list;
  EXPECT_EQ(list.String(), "");
  list.Set("a");
  list.Set("");
  list.Set("b c");
  EXPECT_EQ(list.String(), "a,,b c");
}

}  // namespace
