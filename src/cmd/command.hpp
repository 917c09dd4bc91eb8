// A small command tree: commands with long and short flags, generated help
// and usage texts, a help command and suggestions for mistyped command words.
// The help and usage texts, the error messages and the parsing rules have
// the layout of Go's cobra and pflag libraries, kept to the letter: scripts
// and administrators read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace kivo::cmd {

class Command;

using FlagValue = std::variant<bool, std::string, std::int64_t>;

// The flag values of one run, by long name: the defaults, overridden by
// what the command line gave.
class FlagValues {
 public:
  static FlagValues defaultsOf(const Command& command);
  void set(std::string_view name, FlagValue value);
  // A name that is not a flag of the command, or of another kind, gives the
  // kind's zero value.
  bool switchValue(std::string_view name) const;
  std::string textValue(std::string_view name) const;
  std::int64_t integerValue(std::string_view name) const;

 private:
  const FlagValue* find(std::string_view name) const;
  std::vector<std::pair<std::string, FlagValue>> values_;
};

// Where the texts of a run go: descriptors 1 and 2 for the program, strings
// in tests.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // Unbuffered writes to standard output and standard error. Anything still
  // buffered in stdio is flushed first, so lines keep the order of events.
  static Streams standard();
};

// One run of an action: the command, its positional arguments with the
// flags taken out, the flag values, the cancellation of the run (one that
// never ends when run from a shell) and where to write.
struct Invocation {
  const Command& command;
  std::vector<std::string> args;
  FlagValues flags;
  std::stop_token stop;
  const Streams& io;
};

// How an action ended: success, a failure that is reported with the
// command's usage (status 1), or a request to end the program with a status
// of the action's own and nothing more said.
class ActionResult {
 public:
  ActionResult() = default;
  ActionResult(util::Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  static ActionResult exitWith(int status) {
    ActionResult r;
    r.exitStatus_ = status;
    return r;
  }

  const util::Error& error() const { return error_; }
  std::optional<int> exitStatus() const { return exitStatus_; }

 private:
  util::Error error_;
  std::optional<int> exitStatus_;
};

using Action = std::function<ActionResult(Invocation&)>;
// Checks the positional arguments after the flags have been parsed.
using ArgCheck = std::function<util::Error(const Invocation&)>;

enum class FlagKind { Switch, Text, Integer };

struct Flag {
  std::string name;    // the long form, without "--"
  char shorthand = 0;  // the short form's letter; 0 for none
  FlagKind kind = FlagKind::Switch;
  std::string usage;
  FlagValue defaultValue;
};

class Command {
 public:
  // `use` is the name, optionally followed by a placeholder of the arguments.
  Command(std::string use, std::string shortText, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string shortText;
  std::string longText;
  std::string version;  // non-empty on the root: gives it a --version flag
  ArgCheck checkArgs;   // none: the root accepts only sub-command words, others anything
  Action action;        // none: the command only shows its help

  Command& addSwitch(std::string name, char shorthand, std::string usage);
  Command& addText(std::string name, char shorthand, std::string defaultValue, std::string usage);
  Command& addInteger(std::string name, char shorthand, std::int64_t defaultValue,
                      std::string usage);
  Command& addCommand(std::unique_ptr<Command> child);

  std::string name() const;  // the first word of the use line
  std::string path() const;  // the names from the root down, blank-separated
  const Command& root() const;
  bool runnable() const { return static_cast<bool>(action); }

  // The long description (or the short one), an empty line and the usage.
  std::string helpText() const;
  std::string usageText() const;

  // The help flag, the root's version flag and the help command, where they
  // are still missing. runCommand() calls it; calling it again changes nothing.
  void addDefaults();

  const Flag* findFlag(std::string_view name) const;
  const Flag* findShorthand(char letter) const;
  const Command* findChild(std::string_view name) const;
  const Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& flags() const { return flags_; }
  // Listed in command lists and suggested for mistyped words: commands that
  // do something, except the help command (which is listed all the same).
  bool available() const;

 private:
  bool hasAvailableChildren() const;
  std::string useLine() const;
  std::string flagUsages() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  const Command* helpCommand_ = nullptr;
};

// What a command word and the arguments after it resolve to.
struct Found {
  const Command* command = nullptr;
  std::vector<std::string> args;  // the arguments left for that command, flags included
  util::Error error;              // an unknown command word at the root
};
Found find(const Command& root, const std::vector<std::string>& args);

struct ParsedArgs {
  std::vector<std::string> positional;
  FlagValues flags;
};
// Parses `args` against the command's flags, or fails with the parser's
// message.
util::Result<ParsedArgs> parseFlags(const Command& command, const std::vector<std::string>& args);

// The command names among `candidates` that `typed` may have meant: those
// that start with it or lie within two edits of it, letter case ignored.
std::vector<std::string> suggestionsFor(std::string_view typed,
                                        const std::vector<std::string>& candidates);

// Runs the command tree over `args` (the program's name excluded) and
// returns the program's exit status: 0, 1 after a reported error, or the
// status an action asked for. Adds the tree's defaults first.
int runCommand(Command& root, const std::vector<std::string>& args, const Streams& io,
               std::stop_token stop = {});

}  // namespace kivo::cmd
