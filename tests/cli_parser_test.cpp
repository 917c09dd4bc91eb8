/*
 * These tests pin down the command-line layer from the bottom up: reading and quoting flag text,
 * parsing flags, suggesting close names, then whole runs of a small command tree. Each test walks
 * a table of inputs and wanted results, and messages are compared as whole strings, so a changed
 * blank or line end fails a case. The parsing tests share the command built by sampleCommand,
 * while the last test goes through runTree, which builds a new tree for each call and captures
 * both output streams and the exit status.
 */
#include "cmd/command.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cmd/flag_text.hpp"

namespace kivo::cmd {
namespace {

TEST(FlagText, Integers) {
  // The prefix picks the base: "010" is octal, 1*8 = 8, "0x1F" is 1*16 + 15 = 31, "0o17" is 8 + 7
  // = 15 and "0B101" is 4 + 1 = 5. One underscore may stand between digits or right after a
  // prefix, as in "0x_ff".
  struct Case {
    std::string in;
    std::int64_t want;
  } good[] = {
      {"5050", 5050},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"010", 8},
      {"0x1F", 31},
      {"0o17", 15},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : good) {
    const auto got = parseInteger(c.in);
    // An assertion, not an expectation, because the next line dereferences the result, which holds
    // no value on failure.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const std::string syntax = "invalid syntax", range = "value out of range";
  // "09" fails because the leading 0 selects octal, which has no digit 9, and "0x" because no
  // digit follows the prefix. The range cases lie one step outside each end of the 64-bit range,
  // plus one with more digits; the sign has to count in the check, as INT64_MIN has no positive
  // counterpart.
  struct Bad {
    std::string in, reason;
  } bad[] = {
      {"", syntax},
      {"abc", syntax},
      {"+", syntax},
      {"12a", syntax},
      {"09", syntax},
      {"0x", syntax},
      {"1__0", syntax},
      {"_1", syntax},
      {"1_", syntax},
      {" 1", syntax},
      {"0xg", syntax},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"99999999999999999999", range},
  };
  for (const auto& c : bad) {
    const auto got = parseInteger(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), "strconv.ParseInt: parsing \"" + c.in + "\": " + c.reason);
  }
}

TEST(FlagText, SwitchesAndQuoting) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseSwitch(yes));
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseSwitch(no));
  // Upper and lower case are not simply ignored: "TRUE", "true" and "True" are accepted above, but
  // "tRUE" is refused.
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    EXPECT_EQ(parseSwitch(bad).error().message(),
              "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
  }

  struct Case {
    std::string in, quoted, backquoted;
  } cases[] = {
      {"plain", R"("plain")", "`plain`"},
      {"a\"b\\c", R"("a\"b\\c")", "`a\"b\\c`"},
      {"tab\there", R"("tab\there")", "`tab\there`"},
      {"nl\n\x01\x7f", R"("nl\n\x01\x7f")", R"("nl\n\x01\x7f")"},
      {"back`quote", R"("back`quote")", R"("back`quote")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "`caf\xc3\xa9`"},
      {"bad\xff", R"("bad\xff")", R"("bad\xff")"},
      {"\xc2\xa0\xe2\x80\xa8", R"("\u00a0\u2028")", "`\xc2\xa0\xe2\x80\xa8`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.quoted);
    EXPECT_EQ(backquote(c.in), c.backquoted);
  }
  EXPECT_EQ(quoteChar('x'), "'x'");
  EXPECT_EQ(quoteChar('\''), R"('\'')");
  EXPECT_EQ(quoteChar('\n'), R"('\n')");
}

// A command with one flag of each kind, as the parser meets them.
std::unique_ptr<Command> sampleCommand() {
  auto c = std::make_unique<Command>("sample", "A sample");
  c->addSwitch("switch", 's', "a switch");
  // A shorthand of 0 means none, so error texts name this flag as "--quiet" alone, where the one
  // above appears as "-s, --switch".
  c->addSwitch("quiet", 0, "no shorthand");
  c->addText("text", 't', "", "a text");
  c->addInteger("number", 'n', 0, "a number");
  // The parsing tests call parseFlags directly instead of going through runCommand, so the
  // defaults are added here by hand; runTree leaves this call out.
  c->addDefaults();
  return c;
}

TEST(ParseFlags, InterspersedForms) {
  // In a group of shorthands, a flag that needs a value takes the rest of the word, or the next
  // argument if nothing is left: "-sn5" sets the switch and the number 5, "-st" followed by "x"
  // sets the text to "x". An "=" after the letter is dropped, and a lone "-" or an empty string is
  // positional.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool sw;
    std::string text;
    std::int64_t number;
  } cases[] = {
      {{"a", "--switch", "b"}, {"a", "b"}, true, "", 0},
      {{"--text=x=y", "-n", "7", "a"}, {"a"}, false, "x=y", 7},
      {{"--text", "-n", "a"}, {"a"}, false, "-n", 0},  // a value may start with "-"
      {{"-tvalue"}, {}, false, "value", 0},
      {{"-t=v", "--number=-3"}, {}, false, "v", -3},
      {{"-sn5"}, {}, true, "", 5},
      {{"-st", "x"}, {}, true, "x", 0},
      {{"--switch=false", "-s=0"}, {}, false, "", 0},
      {{"--", "--switch", "-x"}, {"--switch", "-x"}, false, "", 0},
      {{"-", ""}, {"-", ""}, false, "", 0},
      {{"-n", "0x10", "--text="}, {}, false, "", 16},
  };
  // One command serves all cases, so parsed values must live in the result and not in the command:
  // the first case turns the switch on, and the second expects it off again.
  const auto cmd = sampleCommand();
  for (const auto& c : cases) {
    const auto parsed = parseFlags(*cmd, c.args);
    ASSERT_TRUE(parsed.ok()) << c.args[0] << ": " << parsed.error().message();
    EXPECT_EQ(parsed->positional, c.positional) << c.args[0];
    EXPECT_EQ(parsed->flags.switchValue("switch"), c.sw) << c.args[0];
    EXPECT_EQ(parsed->flags.textValue("text"), c.text) << c.args[0];
    EXPECT_EQ(parsed->flags.integerValue("number"), c.number) << c.args[0];
  }
}

TEST(ParseFlags, Errors) {
  // The shorthand messages quote what is left of the group from the failing letter on: "-xyz"
  // fails at once and is shown whole, while in "-sx" the "s" has already been used and "-x"
  // remains.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"a", "--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {{"-sx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--number"}, "flag needs an argument: --number"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-sn"}, "flag needs an argument: 'n' in -n"},
      {{"-n", "abc"},
       R"(invalid argument "abc" for "-n, --number" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--number=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-n, --number" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"--quiet=x"},
       R"(invalid argument "x" for "--quiet" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
      {{"-s=maybe"},
       R"(invalid argument "maybe" for "-s, --switch" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s", "--nope", "--help"}, "unknown flag: --nope"},  // the first problem wins
  };
  const auto cmd = sampleCommand();
  for (const auto& c : cases) {
    const auto parsed = parseFlags(*cmd, c.args);
    ASSERT_FALSE(parsed.ok()) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(Suggestions, PrefixOrTwoEditsIgnoringCase) {
  const std::vector<std::string> names = {"add", "hostid", "reload", "serve"};
  // "sevre" is two substitutions from "serve" and matches; "rxlxax" is three from "reload" and
  // does not. "re" is four edits away from "reload" and matches as a prefix.
  const std::map<std::string, std::vector<std::string>> cases = {
      {"hostd", {"hostid"}}, {"HOSTID", {"hostid"}},   {"re", {"reload"}},
      {"ad", {"add"}},       {"sevre", {"serve"}},     {"x", {}},
      {"rxlxax", {}},        {"reloaded", {"reload"}}, {"a", {"add"}},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(suggestionsFor(typed, names), want) << typed;
}

// Serves both as the captured result of a run and as the wanted value in the table of the last
// test.
struct Outcome {
  std::string out, err;
  int status;
};

// A two-level tree whose actions echo what they received.
Outcome runTree(const std::vector<std::string>& args) {
  // The third argument is the long text that opens the root's help. The subcommands are given
  // none, so alpha's help opens with its short description instead.
  Command root("app", "An app", "The app.\n\n");
  root.version = "2.0";
  auto alpha = std::make_unique<Command>("alpha <thing>", "First command");
  alpha->addText("mode", 'm', "fast", "How to run");
  alpha->addInteger("count", 'c', 3, "How many");
  // A default-constructed Error means the arguments are accepted. The action relies on this check
  // having refused an empty list, since it reads args[0] without looking. Help is answered before
  // the check: "-h alpha" has no thing, yet prints alpha's help.
  alpha->checkArgs = [](const Invocation& inv) {
    return inv.args.empty() ? util::Error("need a thing") : util::Error();
  };
  alpha->action = [](Invocation& inv) -> ActionResult {
    // The two ways to end differ in what the user sees: an error is printed with the usage and
    // gives status 1, while exitWith(7) prints nothing and gives status 7.
    if (inv.args[0] == "fail") return util::Error("it failed");
    if (inv.args[0] == "quit") return ActionResult::exitWith(7);
    std::string seen =
        inv.flags.textValue("mode") + " " + std::to_string(inv.flags.integerValue("count"));
    for (const auto& a : inv.args) seen += " " + a;
    inv.io.out(seen + "\n");
    return {};
  };
  auto beta = std::make_unique<Command>("beta", "Second command");
  beta->action = [](Invocation& inv) -> ActionResult {
    inv.io.out("beta " + std::to_string(inv.args.size()) + "\n");
    return {};
  };
  // beta goes in first, yet the usage text lists alpha first, so the listing cannot simply follow
  // the order of adding. The moves hand both commands over to the root.
  root.addCommand(std::move(beta));
  root.addCommand(std::move(alpha));

  Outcome run;
  // The sinks hold references to run, so it has to be declared before them and outlive the
  // runCommand call.
  const Streams io{[&](std::string_view s) { run.out += s; },
                   [&](std::string_view s) { run.err += s; }};
  run.status = runCommand(root, args, io);
  return run;
}

// Flags are listed by name, although mode is added before count. A text default is shown in
// quotes, a number bare, and the descriptions line up three blanks after the longest flag.
const std::string kAlphaUsage =
    "Usage:\n"
    "  app alpha <thing> [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --count int     How many (default 3)\n"
    "  -h, --help          help for alpha\n"
    "  -m, --mode string   How to run (default \"fast\")\n";

// The help command and both flags appear here although runTree adds none of them itself.
const std::string kRootUsage =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  alpha       First command\n"
    "  beta        Second command\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for app\n"
    "  -v, --version   version for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

TEST(Execute, RunsFindsAndReports) {
  const std::string alphaHelp = "First command\n\n" + kAlphaUsage;
  const std::string rootHelp = "The app.\n\n" + kRootUsage;
  // Requested help and version text goes to out with status 0, errors to err with status 1; an
  // unknown help topic goes to err but still gives 0. A flag that fails to parse wins over -h, and
  // --help wins over --version. In "alpha --mode beta x", beta is the value of --mode, so alpha
  // runs.
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  } cases[] = {
      {{}, {rootHelp, "", 0}},
      {{"alpha", "x", "-c", "5", "y"}, {"fast 5 x y\n", "", 0}},
      // A flag's value before the command word is not taken for a command.
      {{"-m", "slow", "alpha", "x"}, {"slow 3 x\n", "", 0}},
      {{"--nope", "alpha"}, {"", "Error: unknown flag: --nope\n" + kRootUsage + "\n", 1}},
      {{"alpha", "--mode", "beta", "x"}, {"beta 3 x\n", "", 0}},
      {{"beta", "alpha"}, {"beta 1\n", "", 0}},
      {{"alpha", "--", "-c"}, {"fast 3 -c\n", "", 0}},
      {{"alpha"}, {"", "Error: need a thing\n" + kAlphaUsage + "\n", 1}},
      {{"alpha", "fail"}, {"", "Error: it failed\n" + kAlphaUsage + "\n", 1}},
      {{"alpha", "quit"}, {"", "", 7}},
      {{"alpha", "-x"}, {"", "Error: unknown shorthand flag: 'x' in -x\n" + kAlphaUsage + "\n", 1}},
      {{"alpha", "--version"}, {"", "Error: unknown flag: --version\n" + kAlphaUsage + "\n", 1}},
      {{"alpha", "-h", "--nope"}, {"", "Error: unknown flag: --nope\n" + kAlphaUsage + "\n", 1}},
      {{"alpha", "fail", "-h"}, {alphaHelp, "", 0}},
      {{"-h", "alpha"}, {alphaHelp, "", 0}},
      {{"help", "alpha", "extra"}, {alphaHelp, "", 0}},
      {{"help"}, {rootHelp, "", 0}},
      {{"-v"}, {"app version 2.0\n", "", 0}},
      {{"--version", "--help"}, {rootHelp, "", 0}},
      {{"help", "no`pe", "x"}, {"", "Unknown help topic [\"no`pe\" `x`]\n" + kRootUsage, 0}},
      {{"alpah"},
       {"",
        "Error: unknown command \"alpah\" for \"app\"\n\nDid you mean this?\n\talpha\n\n"
        "Run 'app --help' for usage.\n",
        1}},
      // The help command is listed but never suggested.
      {{"hel"},
       {"", "Error: unknown command \"hel\" for \"app\"\nRun 'app --help' for usage.\n", 1}},
      {{"x\ty", "alpha"},
       {"", "Error: unknown command \"x\\ty\" for \"app\"\nRun 'app --help' for usage.\n", 1}},
  };
  for (const auto& c : cases) {
    const Outcome got = runTree(c.args);
    std::string name;
    // Brackets keep argument borders visible in a failure message: "beta" and "alpha" become
    // "[beta][alpha]", and the case without arguments has an empty name.
    for (const auto& a : c.args) name += "[" + a + "]";
    EXPECT_EQ(got.out, c.want.out) << name;
    EXPECT_EQ(got.err, c.want.err) << name;
    EXPECT_EQ(got.status, c.want.status) << name;
  }
}

}  // namespace
}  // namespace kivo::cmd
