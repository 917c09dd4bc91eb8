// The shell commands as an administrator meets them: the sandbox build of
// the program run as a child process, with the stand-in utility (made to
// misbehave through its fault files) in the sandbox's program folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "api/accounts.hpp"
#include "store/store.hpp"
#include "support/sandbox.hpp"

namespace {

using kivo::test::Outcome;
using kivo::test::runProgram;
namespace fs = std::filesystem;

// Kept apart from kRootHelp because the unknown help topic case expects this text on standard
// error without the description in front of it.
const std::string kRootUsage =
    "Usage:\n"
    "  kivo [command]\n"
    "\n"
    "Available Commands:\n"
    "  add         Add a license file to the license server\n"
    "  help        Help about any command\n"
    "  hostid      Display the Host-ID of the machine\n"
    "  notify      Notices by e-mail and webhook\n"
    "  reload      Reload the license directory\n"
    "  serve       Run the KIVO web interface\n"
    "  user        Manage the named accounts of the web interface\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for kivo\n"
    "  -v, --version   version for kivo\n"
    "\n"
    "Use \"kivo [command] --help\" for more information about a command.\n";
const std::string kRootHelp =
    "The Brivex License App manages and supports licenses for Nimbrel.\n\n" + kRootUsage;

// The expected text of a failed `add` is the message line, this usage and one more line end, which
// the tests append themselves. The texts are compared byte for byte, so the padding between the
// columns counts too.
const std::string kAddUsage =
    "Usage:\n"
    "  kivo add <license file> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help        help for add\n"
    "      --no-reload   Don't reload the license server\n";
const std::string kAddHelp =
    "Add a license file to the license server and reload for it to take effect.\n"
    "This command is useful if you are unable to use the web interface to add a license.\n"
    "\n"
    "This is equivalent to copying the license file to the correct location, and asking\n"
    "the license server to reread the directory.\n"
    "\n" +
    kAddUsage;

const std::string kHostidHelp =
    "Display the Host-ID of the machine\n"
    "\n"
    "Usage:\n"
    "  kivo hostid [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for hostid\n";

// The `reload -x` case cuts its usage out of this text from the first "Usage:" on, so that word
// must not turn up in the description above the heading.
const std::string kReloadHelp =
    "Instruct the underlying license server to reread its license directory for any changes.\n"
    "\n"
    "Usage:\n"
    "  kivo reload [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for reload\n";

const std::string kServeUsage =
    "Usage:\n"
    "  kivo serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -b, --bind string           The IP address to bind to\n"
    "  -h, --help                  help for serve\n"
    "      --no-password           Do not require a password for access\n"
    "  -p, --port int              The TCP port to listen on (default 5050)\n"
    "      --sample-interval int   Seconds between samples of license usage (0: none) (default "
    "60)\n";
const std::string kServeHelp =
    "Run the KIVO web server to help manage licenses for Brivex software.\n\n" + kServeUsage;

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type kivo help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  kivo help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// Puts each argument in brackets so that its bounds stay visible in a failure message: {"add", "a
// b"} becomes `kivo [add] [a b]`, and an empty argument shows as `[]`.
std::string describe(const std::vector<std::string>& args) {
  std::string text = "kivo";
  for (const auto& a : args) text += " [" + a + "]";
  return text;
}

// GoogleTest builds a new fixture object for each test, so `sb` is constructed anew every time.
// Tests arrange files through `sb` and then look at what the program left there. kivo() tells the
// child nothing about the sandbox, so KIVO_BIN and KIVO_SANDBOX have to belong to the same build.
class Cli : public ::testing::Test {
 protected:
  // Takes its own copy of the arguments, so putting the program's path in front leaves the
  // caller's list as it was; the tests still print that list through describe() afterwards.
  Outcome kivo(std::vector<std::string> args) const {
    args.insert(args.begin(), KIVO_BIN);
    return runProgram(args);
  }
  // Makes the stand-in utility's `command` answer as `content` says.
  void fault(const std::string& command, const std::string& content) const {
    // The content is one `key=value` per line, with the keys output, stderr, exit and signal in
    // use here. A real line end closes the entry, while the two characters `\n` inside a value
    // stand for a line end that the utility prints: "output=abc def\\n\n" makes it print "abc def"
    // and a line end.
    sb.writeFile("usr/brivex/bin/rlmutil." + command + ".fault", content);
  }
  std::string licensePath(const std::string& name) const { return sb.licenseDir() + "/" + name; }
  // A license file outside the license directory, as an administrator has it.
  std::string sourceFile(const std::string& content) const {
    // The path is fixed, so a second call within a test replaces the first file. writeFile takes
    // the path relative to the sandbox root, whereas the program needs the absolute one that is
    // returned.
    sb.writeFile("home/admin/new.lic", content);
    return sb.root() + "/home/admin/new.lic";
  }
  // The stored file's name from the line that reports it; the file must be
  // in the license directory, named by the time in seconds.
  std::string storedName(const std::string& out) const {
    // For a line ending in `/1700000000.lic`, group 1 is the directory and group 2 is
    // `1700000000.lic`. No match at the start of the output, or a directory other than the
    // sandbox's, gives an empty string, so callers assert that the name is not empty before they
    // build a path from it.
    static const std::regex line("^Wrote file out to disk as (.*)/([0-9]+\\.lic)\n");
    std::smatch m;
    if (!std::regex_search(out, m, line) || m[1] != sb.licenseDir()) return {};
    return m[2];
  }

  kivo::test::Sandbox sb{KIVO_SANDBOX};
};

// The first word alone decides about an unknown command: `frobnicate add` fails although `add`
// exists. A near miss such as `hostd` also gets a suggestion. `--version` belongs to the root, so
// `add --version` is an unknown flag. An unknown help topic complains on standard error but still
// ends with 0.
TEST_F(Cli, HelpVersionAndParseErrors) {
  struct Case {
    std::vector<std::string> args;
    // Both streams are compared in full, so text that moves from one to the other fails the case
    // even if its words stay the same.
    std::string out, err;
    int status;
  } cases[] = {
      {{}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"--version"}, "kivo version 1.1\n", "", 0},
      {{"-v"}, "kivo version 1.1\n", "", 0},
      {{"add", "-h"}, kAddHelp, "", 0},
      {{"help", "add"}, kAddHelp, "", 0},
      {{"hostid", "--help"}, kHostidHelp, "", 0},
      {{"help", "reload"}, kReloadHelp, "", 0},
      {{"serve", "-h"}, kServeHelp, "", 0},
      {{"help", "help"}, kHelpHelp, "", 0},
      {{"help", "nosuch"}, "", "Unknown help topic [`nosuch`]\n" + kRootUsage, 0},
      {{"hostd"},
       "",
       "Error: unknown command \"hostd\" for \"kivo\"\n\nDid you mean this?\n\thostid\n\n"
       "Run 'kivo --help' for usage.\n",
       1},
      {{"frobnicate", "add"},
       "",
       "Error: unknown command \"frobnicate\" for \"kivo\"\nRun 'kivo --help' for usage.\n",
       1},
      {{"add", "--version"}, "", "Error: unknown flag: --version\n" + kAddUsage + "\n", 1},
      {{"add", "x.lic", "--foo"}, "", "Error: unknown flag: --foo\n" + kAddUsage + "\n", 1},
      {{"reload", "-x"},
       "",
       "Error: unknown shorthand flag: 'x' in -x\n" +
           kReloadHelp.substr(kReloadHelp.find("Usage:")) + "\n",
       1},
      {{"serve", "--port"}, "", "Error: flag needs an argument: --port\n" + kServeUsage + "\n", 1},
      {{"serve", "-p", "abc"},
       "",
       "Error: invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax\n" +
           kServeUsage + "\n",
       1},
      {{"serve", "--no-password=x"},
       "",
       "Error: invalid argument \"x\" for \"--no-password\" flag: strconv.ParseBool: parsing "
       "\"x\": invalid syntax\n" +
           kServeUsage + "\n",
       1},
  };
  for (const auto& c : cases) {
    const Outcome o = kivo(c.args);
    EXPECT_EQ(o.out, c.out) << describe(c.args);
    EXPECT_EQ(o.err, c.err) << describe(c.args);
    EXPECT_EQ(o.status, c.status) << describe(c.args);
  }
}

// A wrong argument never reaches the license directory or the utility.
TEST_F(Cli, AddRefusesWrongArguments) {
  // Makes a reread visible: if the utility ran, this line would be in the program's output, which
  // each case below expects to be empty.
  fault("rlmreread", "output=REREAD RAN\n");
  const std::string file = sourceFile("LICENSE a\n");
  const std::string unreadable = sb.root() + "/home/admin/locked.lic";
  sb.writeFile("home/admin/locked.lic", "LICENSE b\n");
  ::chmod(unreadable.c_str(), 0);
  // This path is left without a file, so the lookup itself fails.
  const std::string missing = sb.root() + "/home/admin/missing.lic";
  // A socket can be looked up but not opened, whoever asks.
  const std::string socketPath = sb.root() + "/home/admin/socket.lic";
  // bind() creates the socket's entry in the file system, and closing the descriptor does not
  // remove it. What stays behind can be found by stat, but opening it gives "No such device or
  // address", which is the message the case expects.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so the path stays terminated after the copy, which leaves the last byte of
  // sun_path alone. The sandbox root has to be short enough for the whole path to fit; a cut-off
  // path would bind under another name and the case would not find its socket.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // The number of files is checked before any of them is looked up: with `file` and `missing`
  // together the complaint is about the count, not about the missing one. `file + "/x"` treats a
  // plain file as a folder, which gives a different system message from a missing name.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Set for the row whose result rests on the file's mode bits; the other rows leave it out and
    // run for any user.
    bool needsPermissionChecks = false;
  } cases[] = {
      {{"add"}, "please specify a file"},
      {{"add", file, file}, "please specify a file"},
      {{"add", "--no-reload", file, missing}, "please specify a file"},
      {{"add", missing}, "stat " + missing + ": No such file or directory"},
      {{"add", file + "/x"}, "stat " + file + "/x: Not a directory"},
      {{"add", sb.licenseDir()}, "please specify a file, not a directory"},
      {{"add", socketPath}, "open " + socketPath + ": No such device or address"},
      {{"add", unreadable}, "open " + unreadable + ": Permission denied", true},
  };
  for (const auto& c : cases) {
    // Permission bits do not hold the superuser back.
    if (c.needsPermissionChecks && ::geteuid() == 0) continue;
    const Outcome o = kivo(c.args);
    EXPECT_EQ(o.out, "") << describe(c.args);
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + kAddUsage + "\n") << describe(c.args);
    EXPECT_EQ(o.status, 1) << describe(c.args);
  }
  // Checked once after all rows, so a copy left by any of them shows up, including the rows that
  // named a good file next to a wrong one.
  EXPECT_TRUE(sb.licenseFiles().empty());
}

TEST_F(Cli, AddStoresWithoutReload) {
  // A reread in spite of the switch would add this text to the output and break the exact
  // comparison below.
  fault("rlmreread", "output=REREAD RAN\n");
  // Stored byte for byte, a character that spans two reads of the copy too.
  const std::string content =
      "LICENSE brivex v2024.01 " + std::string(32 * 1024 - 25, 'x') + "\xE2\x82\xAC" + "\n";
  // The words before the filler take 24 bytes and the filler 32768 - 25 = 32743, so the three-byte
  // character starts at offset 32767. Its first byte is the last of a 32 KiB block and the other
  // two open the next one.
  const std::string file = sourceFile(content);
  // The switch counts wherever it stands.
  for (const auto& args : {std::vector<std::string>{"add", "--no-reload", file},
                           std::vector<std::string>{"add", file, "--no-reload"}}) {
    // Stored names come from the time in seconds, and both runs may fall within the same second.
    // Comparing the count before and after shows that the second file got a name of its own and
    // did not overwrite the first.
    const auto before = sb.licenseFiles();
    const Outcome o = kivo(args);
    const std::string name = storedName(o.out);
    ASSERT_FALSE(name.empty()) << o.out;
    EXPECT_EQ(o.out, "Wrote file out to disk as " + licensePath(name) + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(sb.readFile("usr/brivex/licenses/" + name), content);
    EXPECT_EQ(sb.licenseFiles().size(), before.size() + 1);
  }
  EXPECT_EQ(sb.readFile("home/admin/new.lic"), content);  // the original stays
}

// A file that cannot be a license file is refused before anything is stored
// or reread, with the reason.
TEST_F(Cli, AddRefusesWhatIsNoLicenseFile) {
  fault("rlmreread", "output=REREAD RAN\n");
  // The picture's explicit length of 16 keeps its zero bytes; built from the literal alone, the
  // string would end after 8. The second row is readable text with HOST and ISV lines, which shows
  // that being text is not enough without a LICENSE line.
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "it is not text"},
      {"notes.txt", "HOST box 0a1b2c3d4e5f 5053\nISV brivex\n", "it holds no license line"},
  };
  for (const auto& c : cases) {
    sb.writeFile(std::string("home/admin/") + c.name, c.content);
    const std::string file = sb.root() + "/home/admin/" + c.name;
    const Outcome o = kivo({"add", file});
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err,
              "Error: " + file + " is not a license file: " + c.reason + "\n" + kAddUsage + "\n")
        << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
  }
  // The output checks above would not notice a file stored before the refusal, so the directory is
  // looked at as well.
  EXPECT_TRUE(sb.licenseFiles().empty());
}

TEST_F(Cli, AddThenReloadEndsWithTheUtilityStatus) {
  // The utility fails after the file has been stored. The command then ends with the utility's
  // status 3 and not with a general 1, and the stored file is kept.
  fault("rlmreread", "output=reread failed: busy\\n\nexit=3\n");
  const Outcome o = kivo({"add", sourceFile("LICENSE a\n")});
  const std::string name = storedName(o.out);
  ASSERT_FALSE(name.empty()) << o.out;
  // Two line ends follow the utility's words: one is its own, from the fault file, and the other
  // is added by the program.
  EXPECT_EQ(o.out, "Wrote file out to disk as " + licensePath(name) + "\nreread failed: busy\n\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(sb.readFile("usr/brivex/licenses/" + name), "LICENSE a\n");
}

TEST_F(Cli, AddReportsAStoreFailure) {
  // Without the directory the copy has nowhere to go. The empty output below also shows that no
  // reload was tried, since a reload prints at least a line end.
  fs::remove_all(sb.licenseDir());
  const Outcome o = kivo({"add", sourceFile("LICENSE a\n")});
  EXPECT_EQ(o.out, "");
  // The middle of the message holds a path whose file name the test cannot foretell, so the fixed
  // start and end are compared and the directory is searched for in between.
  const std::string head = "Error: unable to write license: ";
  const std::string tail = ": No such file or directory\n" + kAddUsage + "\n";
  // Must stop the test: with a shorter message `o.err.size() - tail.size()` would wrap around and
  // substr would throw.
  ASSERT_GE(o.err.size(), head.size() + tail.size()) << o.err;
  EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
  EXPECT_NE(o.err.find(sb.licenseDir()), std::string::npos) << o.err;
  EXPECT_EQ(o.status, 1);
}

TEST_F(Cli, Hostid) {
  // What the utility itself prints: the host ID is the text before the
  // first blank, or all of it, line end included.
  const Outcome direct = runProgram({sb.paths().rlmutil, "rlmhostid", "-q", "-ether"});
  // The expected host ID is taken from this run, so a failed one leaves nothing to compare with.
  // It also has to come before the fault files below, which change what the utility answers.
  ASSERT_EQ(direct.status, 0);
  const std::string hostid = direct.out.substr(0, direct.out.find(' '));
  ASSERT_FALSE(hostid.empty());
  // Further words after `hostid` are ignored, so both forms must give the same result.
  for (const auto& args :
       {std::vector<std::string>{"hostid"}, std::vector<std::string>{"hostid", "extra", "words"}}) {
    const Outcome o = kivo(args);
    EXPECT_EQ(o.out, hostid + "\n") << describe(args);
    EXPECT_EQ(o.err, "") << describe(args);
    EXPECT_EQ(o.status, 0) << describe(args);
  }

  fault("rlmhostid", "output=abc def\\n\n");
  EXPECT_EQ(kivo({"hostid"}).out, "abc\n");

  // The utility prints something that looks like a host ID and still fails. Neither that text nor
  // its standard error is passed on. The message goes to standard output without a line end, and
  // the command ends with 1, not with the utility's 2.
  fault("rlmhostid", "output=0a1b2c3d4e5f\\n\nstderr=noise\\n\nexit=2\n");
  const Outcome failed = kivo({"hostid"});
  EXPECT_EQ(failed.out, "Error displaying Host-ID: exit status 2");
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(failed.status, 1);
}

// The utility's output is passed on with one more line end, whether or not it had one: "no
// newline" gains its first, "rereading" its second. An exit status goes through as it is; a
// utility ended by a signal has none, and the command then ends with 255.
TEST_F(Cli, ReloadEndsWithTheUtilityStatus) {
  struct Case {
    std::string fault, out;
    int status;
  } cases[] = {
      {"output=rereading\\n\n", "rereading\n\n", 0},
      {"output=no newline\n", "no newline\n", 0},
      {"output=refused\\n\nexit=7\n", "refused\n\n", 7},
      {"output=partial\nsignal=9\n", "partial\n", 255},
  };
  for (const auto& c : cases) {
    fault("rlmreread", c.fault);
    const Outcome o = kivo({"reload", "ignored"});
    EXPECT_EQ(o.out, c.out) << c.fault;
    EXPECT_EQ(o.err, "") << c.fault;
    EXPECT_EQ(o.status, c.status) << c.fault;
  }
}

TEST_F(Cli, ReloadWithoutAServerOrAUtility) {
  // With no license server the utility complains and fails; its words and
  // status pass through unchanged.
  const Outcome direct = runProgram({sb.paths().rlmutil, "rlmreread", "-c", "5053@localhost"});
  ASSERT_NE(direct.status, 0);
  const Outcome o = kivo({"reload"});
  EXPECT_EQ(o.out, direct.out + "\n");
  EXPECT_EQ(o.status, direct.status);

  // A utility that cannot be run at all has no status to pass on.
  fs::remove(sb.paths().rlmutil);
  // There is no output to pass on, so just the line end that `reload` adds is left. The failure
  // shows in the status alone.
  const Outcome missing = kivo({"reload"});
  EXPECT_EQ(missing.out, "\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.status, 1);
}

TEST_F(Cli, ServeReceivesItsFlags) {
  // Without a certificate serving fails right after the start message,
  // which shows the address the flags gave; extra words are ignored.
  const std::string noTls = sb.root() + "/no-tls";
  // The flags come in both spellings, with the value as the next word and after `=`. The port is
  // hexadecimal: 0x1F is 16 + 15 = 31, the number in the expected start message. The certificate
  // folder is never created, so the child ends by itself and runProgram has a status to report.
  const Outcome o =
      runProgram({KIVO_BIN, "serve", "extra", "-b", "127.0.0.1", "--port=0x1F", "--no-password"},
                 {{"KIVO_TLS_DIR", noTls}});
  EXPECT_NE(o.out.find("Starting KIVO API webserver on 127.0.0.1:31\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Unable to start API webserver: "), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 1);
}

}  // namespace

// `kivo user`: each command with its message and exit status, passwords
// through a real pipe, and the file the service reads.
TEST_F(Cli, UserCommands) {
  const std::string accounts = sb.root() + "/var/lib/kivo/accounts";
  // An account left from elsewhere would make the first `add vera` fail and put extra rows in the
  // list further down.
  std::filesystem::remove(accounts);
  // The history the service keeps, which the shell's changes join.
  const std::string db = sb.root() + "/var/lib/kivo/kivo.db";
  std::filesystem::remove(db);
  // Opening the store creates the history, which the `user` commands do not do themselves. The
  // temporary object is gone at the end of the statement, before the first child process writes to
  // the file.
  ASSERT_FALSE(kivo::store::Store(db).open());
  // `input` is piped to the program's standard input.
  const auto piped = [](const std::string& input, const std::vector<std::string>& args) {
    // The input and the program's path travel in the environment, so the shell does not interpret
    // their contents. `printf '%s'` adds no line end, which the case without one depends on. The
    // arguments stand in single quotes and so must not contain one. A pipeline ends with the
    // status of its last command, here the program's.
    std::string line = "printf '%s' \"$INPUT\" | \"$KIVO\"";
    for (const auto& a : args) line += " '" + a + "'";
    return runProgram({"/bin/sh", "-c", line}, {{"INPUT", input}, {"KIVO", KIVO_BIN}});
  };
  // The rows share one account file and build on each other: bob is refused several times, then
  // added, given a role and a password, and removed, and the second removal finds nobody. Moving a
  // row changes the results of later ones and the order of `expected`. The eight blanks are long
  // enough for the length rule, so that row reaches the rule about blanks.
  struct Case {
    std::string input;  // "-": standard input is /dev/null
    std::vector<std::string> args;
    // 0 when the change was made, 1 for a request that is refused as such, 2 when the account does
    // not exist and 3 when the name is taken.
    int status;
    std::string out, err;
  } cases[] = {
      {"long enough\n",
       {"user", "add", "vera", "--role", "operator"},
       0,
       "Added vera as operator.\n",
       ""},
      {"long enough\n", {"user", "add", "vera"}, 3, "", "Error: an account named vera exists\n"},
      {"long enough\n",
       {"user", "add", "admin"},
       3,
       "",
       "Error: the name admin is the built-in account's\n"},
      {"long enough\n",
       {"user", "add", "a/b"},
       1,
       "",
       "Error: an account name is 1 to 64 of the characters A-Z a-z 0-9 . _ -\n"},
      {"long enough\n",
       {"user", "add", "bob", "--role", "root"},
       1,
       "",
       "Error: the role must be viewer, operator or admin\n"},
      {"short\n",
       {"user", "add", "bob"},
       1,
       "",
       "Error: new password must be at least 8 characters long\n"},
      {"        \n",
       {"user", "add", "bob"},
       1,
       "",
       "Error: new password must not be only blanks\n"},
      {"-", {"user", "add", "bob"}, 1, "", "Error: no password on standard input\n"},
      // No line end: the whole input is the password.
      {"no line end", {"user", "add", "bob", "-r", "viewer"}, 0, "Added bob as viewer.\n", ""},
      {"-",
       {"user", "role", "bob", "admin"},
       0,
       "bob is now admin; its sessions have ended.\n",
       ""},
      {"-", {"user", "role", "nobody", "admin"}, 2, "", "Error: no account named nobody\n"},
      {"-",
       {"user", "role", "bob", "boss"},
       1,
       "",
       "Error: the role must be viewer, operator or admin\n"},
      {"-",
       {"user", "role", "admin", "viewer"},
       1,
       "",
       "Error: the built-in account admin is always an admin\n"},
      {"another one\r\n",
       {"user", "passwd", "bob"},
       0,
       "Password of bob changed; its sessions have ended.\n",
       ""},
      {"another one\n", {"user", "passwd", "nobody"}, 2, "", "Error: no account named nobody\n"},
      {"-", {"user", "remove", "bob"}, 0, "Removed bob; its sessions have ended.\n", ""},
      {"-", {"user", "remove", "bob"}, 2, "", "Error: no account named bob\n"},
      {"-",
       {"user", "remove", "admin"},
       1,
       "",
       "Error: the built-in account admin cannot be removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args) + " < " + c.input);
    const Outcome o = c.input == "-" ? kivo(c.args) : piped(c.input, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  const Outcome listed = kivo({"user", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The whole output has to match, so a row left over from bob would fail it. The time is checked
  // by its form alone, and vera has never signed in because the test authenticates her only
  // afterwards.
  EXPECT_TRUE(std::regex_match(
      listed.out,
      std::regex("NAME +ROLE +CREATED +LAST SIGN-IN\n"
                 "admin +admin +built-in +-\n"
                 "vera +operator +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ +never\n")))
      << listed.out;
  struct stat st {};
  ASSERT_EQ(::stat(accounts.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password from the pipe is the one stored, its line end left out.
  kivo::api::AccountFile file(accounts);
  EXPECT_TRUE(file.authenticate("vera", "long enough"));

  // Every change that reached the accounts is in the trail, refusals too,
  // as the shell's: its own address and the system user, so that none is
  // taken for an outsider's row. A change that never got so far (a role
  // misspelt, no password given) left none.
  std::vector<std::string> rows;
  {
    // The inner block ends this object's life before the database file is removed further down.
    kivo::store::Store history(db);
    auto listed = history.activity(100, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // The history gives the newest row first; walking it backwards restores the order in which the
    // commands ran.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
      EXPECT_EQ(it->address, "shell");
      EXPECT_EQ(it->user, me->pw_name);
      EXPECT_EQ(it->count, 1);
      // A change that succeeded has no reason, so its text ends in "ok: " with the blank kept.
      rows.push_back(it->action + " " + it->target + " " + it->outcome + ": " + it->reason);
    }
  }
  // 15 rows for the 18 commands above: the two misspelt roles and the `add` without a password are
  // absent. The name `a/b` is refused before it counts as a target, so that row has an empty
  // target and two blanks in a row.
  const std::vector<std::string> expected = {
      "account-add vera ok: ",
      "account-add vera failed: an account named vera exists",
      "account-add admin failed: the name admin is the built-in account's",
      "account-add  failed: an account name is 1 to 64 of the characters A-Z a-z 0-9 . _ -",
      "account-add bob failed: new password must be at least 8 characters long",
      "account-add bob failed: new password must not be only blanks",
      "account-add bob ok: ",
      "account-role bob ok: ",
      "account-role nobody failed: no account named nobody",
      "account-role admin failed: the built-in account admin is always an admin",
      "account-password bob ok: ",
      "account-password nobody failed: no account named nobody",
      "account-remove bob ok: ",
      "account-remove bob failed: no account named bob",
      "account-remove admin failed: the built-in account admin cannot be removed",
  };
  EXPECT_EQ(rows, expected);

  // Without a history (no service has run yet) the change is made all the
  // same, and the shell is told it was not recorded; no history is made.
  std::filesystem::remove(db);
  // No role is given here, which makes the account a viewer. The missing history costs a message
  // on standard error but not the success status, since the account itself was written.
  const Outcome unrecorded = piped("long enough\n", {"user", "add", "carl"});
  EXPECT_EQ(unrecorded.status, 0);
  EXPECT_EQ(unrecorded.out, "Added carl as viewer.\n");
  EXPECT_EQ(unrecorded.err, "The activity trail was not written: no history at " + db +
                                " (the service has not run yet)\n");
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_TRUE(kivo::api::AccountFile(accounts).find("carl"));
  std::filesystem::remove(accounts);
}

// At a terminal the password is asked for twice and not echoed: the program
// runs on a pseudo-terminal, and each answer is typed once its prompt shows.
TEST_F(Cli, UserPasswordPromptAtATerminal) {
  const std::string accounts = sb.root() + "/var/lib/kivo/accounts";
  std::filesystem::remove(accounts);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process,
  // and O_CLOEXEC keeps the child from inheriting this end.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The other end can be opened only after it has been granted and unlocked, so both calls come
  // before the spawn.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // Copied into a string at once, because ptsname returns a buffer that a later call may
  // overwrite.
  const std::string terminal = ::ptsname(master);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // These actions run in the child: the terminal is opened as descriptor 0 and then doubled to 1
  // and 2. Prompts and messages therefore reach `seen` whichever stream they are written to.
  posix_spawn_file_actions_addopen(&files, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&files, 0, 1);
  posix_spawn_file_actions_adddup2(&files, 0, 2);
  std::vector<std::string> args = {KIVO_BIN, "user", "add", "tina", "--role", "operator"};
  // posix_spawn wants a null-terminated array of writable pointers. They point into the strings of
  // `args`, which must stay unchanged until the call is made.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, KIVO_BIN, &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  std::string seen;
  // Reads until `text` shows (or the terminal closes); a guard of 20 s
  // against hanging, not a speed check.
  const auto readUntil = [&](const std::string& text) {
    // 200 rounds of at most 100 ms give the 20 s. `seen` is kept between calls, so text that
    // arrived together with an earlier prompt is found without another read.
    for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      // Once the child has closed its end, reading the master fails or gives nothing. Stopping
      // here avoids using up the remaining rounds.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(readUntil("New password: ")) << seen;
  // 12 characters and the line end make 13. The write waits for the prompt because anything typed
  // while the terminal still echoes would appear in `seen` and fail the check at the end.
  ASSERT_EQ(::write(master, "typed secret\n", 13), 13);
  EXPECT_TRUE(readUntil("Retype new password: ")) << seen;
  ASSERT_EQ(::write(master, "typed secret\n", 13), 13);
  EXPECT_TRUE(readUntil("Added tina as operator.")) << seen;
  int status = 0;
  // The child is waited for while the master is still open; closing it first would hang up the
  // terminal the child is using.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A terminal's echo comes back through the master, so a password shown at either prompt would be
  // found here.
  EXPECT_EQ(seen.find("typed secret"), std::string::npos) << seen;
  kivo::api::AccountFile file(accounts);
  EXPECT_TRUE(file.authenticate("tina", "typed secret"));
  std::filesystem::remove(accounts);
}
