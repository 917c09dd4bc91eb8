/*
 * Resolves a command line against a tree of commands, runs the chosen action, and composes the
 * help and usage texts from the same tree. runCommand() completes the tree with addDefaults(),
 * find() walks down it by command words, parseFlags() splits the remaining words into positional
 * arguments and flag values, and the action receives both in an Invocation. Flags have to be
 * declared before the walk, since a flag's kind decides whether the next word is its value.
 */
#include "cmd/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cmd/flag_text.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace kivo::cmd {
namespace {

// Command names are padded to at least this width in command lists.
constexpr std::size_t kMinNamePadding = 11;
// Command words within this many edits of a typed word are suggested.
constexpr std::size_t kSuggestionDistance = 2;

// Unbuffered, after whatever printf() left in stdout's buffer, so the order
// of everything written stays the order of events.
void writeFd(int fd, std::string_view data) {
  std::fflush(stdout);
  util::writeAll(fd, data, "");  // a failure has nobody left to tell
}

std::string trimRight(std::string text) {
  const auto end = text.find_last_not_of(" \t\n\v\f\r");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// Levenshtein distance kept in a single row: before round i, row[j] is the cost of turning the
// first i - 1 characters of `a` into the first j of `b`. `diagonal` saves the earlier round's
// row[j - 1], which is overwritten by then. For "ad" and "add" the rows are 0 1 2 3, then 1 0 1 2,
// then 2 1 0 1, so the result is 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A flag that needs no value: "--name" alone sets it.
bool takesNoValue(const Flag* flag) {
  // An unknown flag (null) counts as one that takes a value, so the word after it is not tried as
  // a command word.
  return flag && flag->kind == FlagKind::Switch;
}

// Whether a word, in the finding of sub-commands, is a flag whose value is
// the next word.
bool consumesNext(const Command& command, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  if (word.starts_with("--")) return !takesNoValue(command.findFlag(word.substr(2)));
  if (word.size() == 2 && word[0] == '-') return !takesNoValue(command.findShorthand(word[1]));
  return false;
}

// The words that may name sub-commands: the arguments without flags and
// their values, up to "--".
std::vector<std::string> commandWords(const Command& command,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // This test has to come before consumesNext(), which would take "--" for an unknown flag with
    // an empty name, and the walk would go on past it.
    if (word == "--") break;
    if (consumesNext(command, word)) {
      ++i;
    } else if (!word.empty() && word[0] != '-') {
      words.push_back(word);
    }
  }
  return words;
}

// The arguments without the first occurrence of the command word `name`.
std::vector<std::string> withoutWord(const Command& command, std::vector<std::string> args,
                                     std::string_view name) {
  // The walk makes the same decisions as commandWords(), so a flag's value that equals the command
  // word stays: with a text flag "file", "--file add add" loses the second "add", not the first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (consumesNext(command, word)) {
      ++i;
    } else if (word == name) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return args;
}

std::string flagName(const Flag& flag) {
  std::string name;
  if (flag.shorthand != 0) {
    name = "-";
    name += flag.shorthand;
    name += ", ";
  }
  return name + "--" + flag.name;
}

util::Error setFlag(const Flag& flag, std::string_view text, FlagValues& values) {
  util::Error problem;
  switch (flag.kind) {
    case FlagKind::Switch: {
      auto parsed = parseSwitch(text);
      if (parsed) values.set(flag.name, *parsed);
      problem = parsed ? util::Error() : parsed.error();
      break;
    }
    case FlagKind::Integer: {
      auto parsed = parseInteger(text);
      if (parsed) values.set(flag.name, *parsed);
      problem = parsed ? util::Error() : parsed.error();
      break;
    }
    case FlagKind::Text:
      values.set(flag.name, std::string(text));
      break;
  }
  if (!problem) return {};
  return util::Error("invalid argument " + quote(text) + " for " + quote(flagName(flag)) +
                     " flag: " + problem.message());
}

// "--name", "--name=value" or "--name value".
util::Error parseLong(const Command& command, const std::string& word,
                      const std::vector<std::string>& rest, std::size_t& next, FlagValues& values) {
  std::string_view name = std::string_view(word).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return util::Error("bad flag syntax: " + word);
  }
  // Being optional, it tells "--name=" (an empty value) from "--name" (no value yet). The split is
  // at the first '=', so "--name=a=b" gives "a=b".
  std::optional<std::string_view> inlineValue;
  if (const auto eq = name.find('='); eq != std::string_view::npos) {
    inlineValue = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const Flag* flag = command.findFlag(name);
  if (!flag) return util::Error("unknown flag: --" + std::string(name));
  std::string value;
  if (inlineValue) {
    value = *inlineValue;
  } else if (flag->kind == FlagKind::Switch) {
    // A switch does not take the next word: after "--no-reload false" the word "false" stays a
    // positional argument, while "--no-reload=false" passes it as the value.
    value = "true";
  } else if (next < rest.size()) {
    // The next word is the value even when it starts with '-'. Moving `next`, which belongs to
    // parseFlags(), keeps it from being read again as an argument.
    value = rest[next++];
  } else {
    return util::Error("flag needs an argument: " + word);
  }
  return setFlag(*flag, value, values);
}

// "-x", "-xyz" (several switches), "-pvalue", "-p=value" or "-p value".
util::Error parseShort(const Command& command, const std::string& word,
                       const std::vector<std::string>& rest, std::size_t& next,
                       FlagValues& values) {
  std::string_view letters = std::string_view(word).substr(1);
  // A switch uses up one letter and the loop goes on; a flag with a value takes the rest of the
  // word, or the next word, and ends the loop. With switches x and y and a text flag p, "-xypabc"
  // sets x and y and gives p the value "abc".
  while (!letters.empty()) {
    const char letter = letters[0];
    const Flag* flag = command.findShorthand(letter);
    if (!flag) {
      return util::Error(
          "unknown shorthand flag: " + quoteChar(static_cast<unsigned char>(letter)) + " in -" +
          std::string(letters));
    }
    std::string value;
    // Tested before the kind, so that a switch can be given a value too: "-x=false" hands "false"
    // to setFlag(). The size test requires some text after the '='.
    if (letters.size() > 2 && letters[1] == '=') {
      value = letters.substr(2);
      letters = {};
    } else if (flag->kind == FlagKind::Switch) {
      value = "true";
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      value = letters.substr(1);
      letters = {};
    } else if (next < rest.size()) {
      value = rest[next++];
      letters = {};
    } else {
      return util::Error(
          "flag needs an argument: " + quoteChar(static_cast<unsigned char>(letter)) + " in -" +
          std::string(letters));
    }
    if (util::Error e = setFlag(*flag, value, values)) return e;
  }
  return {};
}

void report(const Command& command, const util::Error& error, const Streams& io) {
  io.err("Error: " + error.message() + "\n");
  io.err(command.usageText() + "\n");
}

// The built-in help command: the help of the command that its arguments
// name, or the root's usage when they name none.
ActionResult showHelp(Invocation& inv) {
  const Command& root = inv.command.root();
  // The search starts at the root with the words after "help", so "help add" finds what "add"
  // alone would. Words left over once a command below the root is found are ignored here.
  const Found found = find(root, inv.args);
  if (!found.command || found.error) {
    std::string topics = "[";
    for (std::size_t i = 0; i < inv.args.size(); ++i) {
      if (i > 0) topics += ' ';
      topics += backquote(inv.args[i]);
    }
    inv.io.err("Unknown help topic " + topics + "]\n");
    inv.io.err(root.usageText());
    // An unknown topic is written to the error stream but does not fail the action, so the exit
    // status is 0.
    return {};
  }
  inv.io.out(found.command->helpText());
  return {};
}

}  // namespace

Streams Streams::standard() {
  return Streams{[](std::string_view text) { writeFd(STDOUT_FILENO, text); },
                 [](std::string_view text) { writeFd(STDERR_FILENO, text); }};
}

Command::Command(std::string use, std::string shortText, std::string longText)
    : use(std::move(use)), shortText(std::move(shortText)), longText(std::move(longText)) {}

Command& Command::addSwitch(std::string name, char shorthand, std::string usage) {
  flags_.push_back(Flag{std::move(name), shorthand, FlagKind::Switch, std::move(usage), false});
  return *this;
}

Command& Command::addText(std::string name, char shorthand, std::string defaultValue,
                          std::string usage) {
  flags_.push_back(
      Flag{std::move(name), shorthand, FlagKind::Text, std::move(usage), std::move(defaultValue)});
  return *this;
}

Command& Command::addInteger(std::string name, char shorthand, std::int64_t defaultValue,
                             std::string usage) {
  flags_.push_back(
      Flag{std::move(name), shorthand, FlagKind::Integer, std::move(usage), defaultValue});
  return *this;
}

// The parent owns the child, and the child points back with a raw pointer, which holds because a
// Command can be neither copied nor moved. The result is the child, not *this as with the
// functions that add flags.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

FlagValues FlagValues::defaultsOf(const Command& command) {
  FlagValues values;
  for (const Flag& flag : command.flags()) values.set(flag.name, flag.defaultValue);
  return values;
}

// A name keeps a single entry, so the last of repeated flags wins: "--name=a --name=b" leaves "b".
void FlagValues::set(std::string_view name, FlagValue value) {
  for (auto& [known, old] : values_) {
    if (known == name) {
      old = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(name), std::move(value));
}

const FlagValue* FlagValues::find(std::string_view name) const {
  for (const auto& [known, value] : values_) {
    if (known == name) return &value;
  }
  return nullptr;
}

bool FlagValues::switchValue(std::string_view name) const {
  const FlagValue* value = find(name);
  const bool* b = value ? std::get_if<bool>(value) : nullptr;
  return b && *b;
}

std::string FlagValues::textValue(std::string_view name) const {
  const FlagValue* value = find(name);
  const std::string* s = value ? std::get_if<std::string>(value) : nullptr;
  return s ? *s : std::string();
}

std::int64_t FlagValues::integerValue(std::string_view name) const {
  const FlagValue* value = find(name);
  const std::int64_t* n = value ? std::get_if<std::int64_t>(value) : nullptr;
  return n ? *n : 0;
}

std::string Command::name() const {
  return use.substr(0, use.find(' '));
}

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name() : name();
}

const Command& Command::root() const {
  return parent_ ? parent_->root() : *this;
}

// The pointer leads into flags_, so adding another flag may invalidate it.
const Flag* Command::findFlag(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const Flag* Command::findShorthand(char letter) const {
  // 0 stands for no short form and several flags may hold it; without this test a lookup of 0
  // would return the first of them.
  if (letter == 0) return nullptr;
  for (const Flag& flag : flags_) {
    if (flag.shorthand == letter) return &flag;
  }
  return nullptr;
}

const Command* Command::findChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

// A command that already uses the letter 'h' or 'v' keeps it, and the built-in flag then has its
// long form only.
void Command::addDefaults() {
  if (!findFlag("help")) addSwitch("help", findShorthand('h') ? 0 : 'h', "help for " + name());
  if (!version.empty() && !findFlag("version")) {
    addSwitch("version", findShorthand('v') ? 0 : 'v', "version for " + name());
  }
  if (!parent_ && !children_.empty() && !helpCommand_) {
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + name() +
            " help [path to command] for full details.");
    help->action = showHelp;
    helpCommand_ = &addCommand(std::move(help));
  }
  // The help command is among the children by now, so it gets a help flag too; having a parent, it
  // gets no help command of its own.
  for (const auto& child : children_) child->addDefaults();
}

bool Command::available() const {
  // The help command must not count here, or a tree in which nothing else can run would still
  // announce a list of commands.
  if (parent_ && parent_->helpCommand_ == this) return false;
  return runnable() || hasAvailableChildren();
}

bool Command::hasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->available(); });
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->path() + " " + use : use;
  if (!flags_.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::flagUsages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  // The descriptions start in one column, three blanks past the widest flag.
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag* flag : sorted) {
    std::string head = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                            : std::string("      --");
    head += flag->name;
    if (flag->kind == FlagKind::Text) head += " string";
    if (flag->kind == FlagKind::Integer) head += " int";
    width = std::max(width, head.size() + 1);
    heads.push_back(std::move(head));
  }
  std::string text;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Flag& flag = *sorted[i];
    // With "  -h, --help" (12 characters) and "      --no-reload" (17), `width` is 18. The gaps
    // are 18 - 12 + 2 = 8 and 18 - 17 + 2 = 3, so both descriptions start after 20 characters.
    text += heads[i] + std::string(width - heads[i].size() + 2, ' ') + flag.usage;
    if (const auto* s = std::get_if<std::string>(&flag.defaultValue); s && !s->empty()) {
      text += " (default " + quote(*s) + ")";
    } else if (const auto* n = std::get_if<std::int64_t>(&flag.defaultValue); n && *n != 0) {
      text += " (default " + std::to_string(*n) + ")";
    } else if (const auto* b = std::get_if<bool>(&flag.defaultValue); b && *b) {
      text += " (default true)";
    }
    text += '\n';
  }
  return text;
}

std::string Command::usageText() const {
  const bool listsCommands = hasAvailableChildren();
  std::string text = "Usage:";
  if (runnable()) text += "\n  " + useLine();
  if (listsCommands) text += "\n  " + path() + " [command]";
  if (listsCommands) {
    std::vector<const Command*> sorted;
    std::size_t padding = kMinNamePadding;
    for (const auto& child : children_) {
      sorted.push_back(child.get());
      padding = std::max(padding, child->name().size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    text += "\n\nAvailable Commands:";
    for (const Command* child : sorted) {
      // available() is false for the help command, so it is let in by its pointer.
      if (!child->available() && child != helpCommand_) continue;
      std::string name = child->name();
      name.resize(std::max(padding, name.size()), ' ');
      text += "\n  " + name + " " + child->shortText;
    }
  }
  // flagUsages() ends in a line break; trimming it leaves exactly one empty line before the
  // closing sentence.
  if (!flags_.empty()) text += "\n\nFlags:\n" + trimRight(flagUsages());
  if (listsCommands) {
    text += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

std::string Command::helpText() const {
  std::string text;
  const std::string& description = longText.empty() ? shortText : longText;
  if (!description.empty()) text = trimRight(description) + "\n\n";
  if (runnable() || !children_.empty()) text += usageText();
  return text;
}

Found find(const Command& root, const std::vector<std::string>& args) {
  Found found{&root, args, {}};
  // Each round goes one level down and reads the words by the flags of the command reached so far.
  // For "add --no-reload x" the root's round finds "add"; in the next one --no-reload is known as
  // a switch, so "x" is a word of its own, and the walk ends as no child has that name.
  for (;;) {
    const std::vector<std::string> words = commandWords(*found.command, found.args);
    if (words.empty()) break;
    const Command* child = found.command->findChild(words[0]);
    if (!child) break;
    // words[0] was found by the parent's flags and has to be removed by the same ones, so this
    // comes before `command` moves to the child.
    found.args = withoutWord(*found.command, std::move(found.args), words[0]);
    found.command = child;
  }
  // A root without an argument check of its own takes only sub-command words.
  const Command& command = *found.command;
  if (command.checkArgs || command.parent() || command.children().empty()) return found;
  const std::vector<std::string> words = commandWords(command, found.args);
  if (words.empty()) return found;
  std::vector<std::string> candidates;
  for (const auto& child : command.children()) {
    if (child->available()) candidates.push_back(child->name());
  }
  std::string message = "unknown command " + quote(words[0]) + " for " + quote(command.path());
  if (const auto suggestions = suggestionsFor(words[0], candidates); !suggestions.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const std::string& name : suggestions) message += "\t" + name + "\n";
  }
  found.error = util::Error(std::move(message));
  return found;
}

util::Result<ParsedArgs> parseFlags(const Command& command, const std::vector<std::string>& args) {
  ParsedArgs parsed{{}, FlagValues::defaultsOf(command)};
  std::vector<std::string>& positional = parsed.positional;
  // The one read position: parseLong() and parseShort() move it past a value they take from the
  // following word.
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next++];
    // A lone "-" and an empty word are arguments, not flags.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(next),
                        args.end());
      break;
    }
    const util::Error e = word[1] == '-' ? parseLong(command, word, args, next, parsed.flags)
                                         : parseShort(command, word, args, next, parsed.flags);
    if (e) return e;
  }
  return parsed;
}

std::vector<std::string> suggestionsFor(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  const std::string lowTyped = util::toLowerAscii(typed);
  std::vector<std::string> suggestions;
  for (const std::string& name : candidates) {
    const std::string lowName = util::toLowerAscii(name);
    // The prefix test catches abbreviations that are too many edits away: "ins" is four edits from
    // "install" but starts it.
    if (editDistance(lowTyped, lowName) <= kSuggestionDistance || lowName.starts_with(lowTyped)) {
      suggestions.push_back(name);
    }
  }
  return suggestions;
}

int runCommand(Command& root, const std::vector<std::string>& args, const Streams& io,
               std::stop_token stop) {
  // This must come before find(), which knows --help as a switch only once it is declared. In
  // "--help add" an undeclared one would swallow "add" as its value.
  root.addDefaults();
  const Found found = find(root, args);
  if (found.error) {
    io.err("Error: " + found.error.message() + "\n");
    io.err("Run '" + found.command->path() + " --help' for usage.\n");
    return 1;
  }
  const Command& command = *found.command;
  auto parsed = parseFlags(command, found.args);
  if (!parsed) {
    report(command, parsed.error(), io);
    return 1;
  }
  // Tested before the argument check, so "add --help" works without a file. A flag that does not
  // parse has been reported above, even with --help on the same line.
  if (parsed->flags.switchValue("help")) {
    io.out(command.helpText());
    return 0;
  }
  if (!command.version.empty() && parsed->flags.switchValue("version")) {
    io.out(command.name() + " version " + command.version + "\n");
    return 0;
  }
  if (!command.runnable()) {
    io.out(command.helpText());
    return 0;
  }
  // The Invocation refers to `command` and `io` but owns the arguments and flags, which are moved
  // out of `parsed`; read them through `inv` from here on.
  Invocation inv{command, std::move(parsed->positional), std::move(parsed->flags), std::move(stop),
                 io};
  if (command.checkArgs) {
    if (util::Error e = command.checkArgs(inv)) {
      report(command, e, io);
      return 1;
    }
  }
  const ActionResult result = command.action(inv);
  // Looked at first, so a status the action asked for is returned with nothing printed; an
  // explicit 0 counts as well.
  if (result.exitStatus()) return *result.exitStatus();
  if (result.error()) {
    report(command, result.error(), io);
    return 1;
  }
  return 0;
}

}  // namespace kivo::cmd
