// The operator's commands run as processes: with standard input from nowhere, from a pipe as a
// script feeds it, and on a terminal of their own (a pseudo-terminal) as an operator types.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pg/test_database.h"
#include "support/process/process.h"
#include "utils/crypto/bcrypt.h"

namespace tarnwick {
namespace {

// What a stored password looks like; it must never reach the tool's output.
constexpr std::string_view kHash = "$2a$10$abcdefghijklmnopqrstuuQ0V8N5S9wV0y7ZpGq4mFzq2Hh9n3Oa6";

// A code of -1 means that the process gave no exit code. No real exit status equals it, so a
// comparison with 0, 1 or 2 fails.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives a test its own database and a temporary directory whose .env points to it. The tool is
// started in that directory because it loads .env from its working directory. The tests count on a
// fresh database: the first account added has id 1, the second id 2.
class AdminToolTest : public ::testing::Test {
 protected:
  AdminToolTest() {
    const char* server = std::getenv("TARNWICK_BINARY");
    if (server == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
    // The tool's path is the server's path with "-admin" added, so both must lie in the same
    // directory.
    binary_ = std::string(server) + "-admin";
    WriteEnv(db_.settings().port);
  }

  // The port is a parameter so that a test can send the tool to a closed port while db_ itself
  // stays connected to the real one.
  void WriteEnv(const std::string& db_port) const {
    const db::ConnectionSettings& s = db_.settings();
    dir_.WriteFile(".env", "DB_HOST=" + s.host + "\nDB_PORT=" + db_port + "\nDB_NAME=" + s.dbname +
                               "\nDB_USER=" + s.user + "\nDB_PASSWORD='" + s.password +
                               "'\nJWT_SIGNATURE_KEY=admin-tool-test-key-0123456789abcdef\n");
  }

  // Stores kHash as it is instead of hashing a password, so a test can later tell an untouched
  // account by comparing with it. The values go as query parameters, which lets names with quotes,
  // tabs or escapes arrive unchanged.
  void AddAccount(const std::string& username, const std::string& role) const {
    (void)db_.Query(
        "INSERT INTO mst_user (username, password, role) VALUES ($1, $2, $3) "
        "RETURNING id",
        {username, std::string(kHash), role});
  }

  [[nodiscard]] std::string RoleOf(const std::string& username) const {
    auto rows = db_.Query("SELECT role FROM mst_user WHERE username = $1", {username});
    return rows.empty() ? "<none>" : rows[0][0].value_or("<null>");
  }

  // A tool that cannot be started throws, which fails the test at once; one that starts and then
  // fails is reported in the Outcome for the test to judge.
  [[nodiscard]] Outcome Run(std::vector<std::string> args) const {
    auto child =
        test::ChildProcess::Start(test::ProcessOptions{.binary = binary_,
                                                       .args = std::move(args),
                                                       .working_dir = dir_.path(),
                                                       .environment = test::BaseEnvironment()});
    if (!child) throw std::runtime_error(child.error().message);
    test::ExitStatus status = child->WaitForExit(std::chrono::seconds(30));
    return Outcome{
        .code = status.code.value_or(-1), .out = child->Stdout(), .err = child->Stderr()};
  }

  // The same with `input` on standard input through a pipe.
  [[nodiscard]] Outcome RunWithInput(std::vector<std::string> args,
                                     const std::string& input) const {
    // In the script "sh" is $0 and the input is $1; after the shift, "$@" is the tool with its
    // arguments, still separate words. printf %s adds no line feed, so the tool reads exactly the
    // bytes given. A pipeline's exit status is that of its last command, here the tool.
    std::vector<std::string> shell = {"-c", "input=$1; shift; printf %s \"$input\" | \"$@\"", "sh",
                                      input, binary_};
    shell.insert(shell.end(), args.begin(), args.end());
    auto child =
        test::ChildProcess::Start(test::ProcessOptions{.binary = "/bin/sh",
                                                       .args = std::move(shell),
                                                       .working_dir = dir_.path(),
                                                       .environment = test::BaseEnvironment()});
    if (!child) throw std::runtime_error(child.error().message);
    test::ExitStatus status = child->WaitForExit(std::chrono::seconds(30));
    return Outcome{
        .code = status.code.value_or(-1), .out = child->Stdout(), .err = child->Stderr()};
  }

  // The same on a terminal of its own: each reply is typed once its prompt has appeared. `out`
  // is everything the terminal showed (standard output and standard error, as on a console).
  [[nodiscard]] Outcome RunOnTerminal(
      std::vector<std::string> args,
      const std::vector<std::pair<std::string, std::string>>& replies) const {
    std::vector<std::string> argv_text = {binary_};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : test::BaseEnvironment())
      env_text.push_back(name + "=" + value);
    // These point into the strings above, so both text vectors must be complete before the first
    // pointer is taken: a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    for (std::string& entry : env_text) envp.push_back(entry.data());
    // execve finds the end of both arrays by their null pointer.
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Built before the fork, so that the child has nothing left to allocate and only makes system
    // calls until it becomes the tool.
    const std::string dir = dir_.path().string();

    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error; the parent holds
    // the other end in `terminal`, where writing acts as typing and reading gives what is shown.
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
      // execve returns only when it fails. The child then leaves through _exit, which skips the
      // exit handlers and buffers copied from the test process, and 127 is the shell's code for a
      // command that was not found.
      if (::chdir(dir.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::string shown;
    // Reads what the terminal shows until `wanted` appears (or, when empty, until it closes).
    auto read_until = [&](const std::string& wanted) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The search covers all that was shown so far, so the prompts of one run must differ in
      // text. "Password: " does not occur in "Password again: ", hence the second reply waits for
      // the second prompt.
      while (wanted.empty() || shown.find(wanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
        // Waits in slices of 100 ms so that the deadline is looked at again even when the tool
        // prints nothing.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        // The end of the output is what an empty `wanted` waits for, but it is a failure when a
        // prompt was still expected.
        if (got <= 0) return wanted.empty();  // EIO once the child has closed its side
        shown.append(buffer, static_cast<std::size_t>(got));
      }
      return true;
    };
    for (const auto& [prompt, reply] : replies) {
      // A prompt that never comes does not fail here: the rest of the output is still collected,
      // and the caller's checks of code and text then fail with that output in the message.
      if (!read_until(prompt)) break;
      // The terminal hands input over by the line, so the line feed acts as the Enter key. An
      // empty reply is just Enter.
      const std::string line = reply + "\n";
      if (::write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    (void)read_until("");
    ::close(terminal);
    // The terminal is closed before this wait. A tool that still sits at a prompt gets a hangup
    // from that, which ends it by default, so the wait does not hang on it.
    int status = 0;
    // A signal to the test process can interrupt waitpid before the child's status was collected;
    // only that failure is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes -1. Both output streams went to the one terminal, so there is
    // nothing separate to put in err.
    return Outcome{.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1, .out = shown, .err = ""};
  }

  [[nodiscard]] std::string HashOf(const std::string& username) const {
    auto rows = db_.Query("SELECT password FROM mst_user WHERE username = $1", {username});
    return rows.empty() ? "<none>" : rows[0][0].value_or("<null>");
  }

  // For queries with a single number as their result, such as count(*). at() throws when there is
  // no row, where [] would be undefined.
  [[nodiscard]] int Count(const std::string& sql) const {
    return std::stoi(db_.Query(sql, {}).at(0).at(0).value_or("-1"));
  }

  test_support::TestDatabase db_;
  test::ScopedTempDir dir_;
  std::string binary_;
};

TEST_F(AdminToolTest, ListUsersPrintsOneSafeLinePerAccountAndNoPassword) {
  // Without accounts the header is still printed and the exit code is 0, so a script can tell an
  // empty list from a failure.
  Outcome empty = Run({"list-users"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "id\tusername\trole\n");

  AddAccount("root", "admin");
  AddAccount("ann", "user");
  // A name may hold anything; a terminal escape or a line break must not pass through raw.
  AddAccount("ev\x1b[2Jil\nroot\tadmin", "user");
  // The backslash and the quote must be escaped too, or a name that holds the text \x0a could not
  // be told from one with a real line feed.
  AddAccount("b\\o\"b", "admin");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Control bytes are expected as a backslash, x and two hex digits: ESC as \x1b, line feed as
  // \x0a, tab as \x09. The third account has "admin" in its name but the role "user", so it must
  // be missing from the --role admin listing. A role nobody has gives the bare header, not an
  // error.
  const Case cases[] = {
      {{"list-users"},
       "id\tusername\trole\n1\troot\tadmin\n2\tann\tuser\n3\tev\\x1b["
       "2Jil\\x0aroot\\x09admin\tuser\n"
       "4\tb\\\\o\\\"b\tadmin\n"},
      {{"list-users", "--role", "admin"},
       "id\tusername\trole\n1\troot\tadmin\n4\tb\\\\o\\\"b\tadmin\n"},
      {{"list-users", "--role", "nobody"}, "id\tusername\trole\n"},
  };
  for (const Case& c : cases) {
    // The last argument differs between the three cases, so it names the one that failed.
    SCOPED_TRACE(c.args.back());
    Outcome listed = Run(c.args);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, c.out);
    EXPECT_EQ(listed.err, "");
    // kHash starts with "$2a$", the mark of a bcrypt hash, so finding it would mean that the
    // password column was printed.
    EXPECT_EQ(listed.out.find("$2a$"), std::string::npos);
  }
}

TEST_F(AdminToolTest, SetRoleChangesOnlyTheNamedAccountAndSaysWhatItDid) {
  AddAccount("ann", "user");
  // bob never appears in a command; his role shows whether an update reached more than the named
  // row.
  AddAccount("bob", "user");

  Outcome promoted = Run({"set-role", "--username", "ann", "--role", "admin"});
  EXPECT_EQ(promoted.code, 0) << promoted.err;
  EXPECT_EQ(promoted.out,
            "changed the role of user \"ann\" from \"user\" to \"admin\"\n"
            "tokens issued before keep the role \"user\" until they expire (at most one hour)\n");
  EXPECT_EQ(RoleOf("ann"), "admin");
  EXPECT_EQ(RoleOf("bob"), "user");

  // Repeating a change that is already made succeeds, so scripts can run the command again, but
  // the message must differ from that of a real change.
  Outcome again = Run({"set-role", "--username", "ann", "--role", "admin"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "user \"ann\" already has role \"admin\"; nothing changed\n");

  // The options come in the opposite order here, which must make no difference.
  Outcome demoted = Run({"set-role", "--role", "user", "--username", "ann"});
  EXPECT_EQ(demoted.code, 0) << demoted.err;
  EXPECT_EQ(RoleOf("ann"), "user");
}

TEST_F(AdminToolTest, FailuresExitNonZeroWithOneClearLineAndChangeNothing) {
  AddAccount("ann", "user");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err_prefix;
  };
  // The roles are compared exactly, so "Admin" is refused like "root". The last text goes on into
  // the usage message, whose remainder is not listed here; that is why the loop compares only the
  // beginning.
  const Case cases[] = {
      {"unknown name",
       {"set-role", "--username", "nobody", "--role", "admin"},
       "tarnwick-admin: no user named \"nobody\"\n"},
      {"role outside the two",
       {"set-role", "--username", "ann", "--role", "root"},
       "tarnwick-admin: --role must be \"admin\" or \"user\"\n"},
      {"role in other case",
       {"set-role", "--username", "ann", "--role", "Admin"},
       "tarnwick-admin: --role must be \"admin\" or \"user\"\n"},
      {"no user name",
       {"set-role", "--role", "admin"},
       "tarnwick-admin: --username must not be empty\n"},
      {"option without value",
       {"set-role", "--username", "ann", "--role"},
       "tarnwick-admin: --role needs a value\n"},
      {"option twice",
       {"set-role", "--username", "ann", "--username", "bob", "--role", "admin"},
       "tarnwick-admin: --username given twice\n"},
      {"unknown option",
       {"list-users", "--username", "ann"},
       "tarnwick-admin: unknown argument: --username\nusage: tarnwick-admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, 1);
    // Errors go to standard error alone, so a script that reads standard output never takes one
    // for a result.
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
  }
  // Checked once after all the cases: several of them name ann, and a single one that went through
  // would show here.
  EXPECT_EQ(RoleOf("ann"), "user");
}

TEST_F(AdminToolTest, CreateAndResetTakeTheirPasswordFromAPipe) {
  Outcome created =
      RunWithInput({"create-user", "--username", "ann", "--role", "admin"}, "first\n");
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "created user \"ann\" with role \"admin\"\n");
  EXPECT_EQ(created.err, "");
  // Hashes are salted, so the stored text cannot be predicted; the password is checked against it
  // instead. That "first" matches shows that the line feed was not taken as part of the password.
  EXPECT_TRUE(crypto::CheckPasswordNow(HashOf("ann"), "first"));
  AddAccount("bob", "user");

  // Scripts may end the last line without a line feed, or with CR LF.
  for (const std::string input : {"second", "second\r\n"}) {
    SCOPED_TRACE(input);
    Outcome reset = RunWithInput({"reset-password", "--username", "ann"}, input);
    EXPECT_EQ(reset.code, 0) << reset.err;
    EXPECT_EQ(reset.out,
              "reset the password of user \"ann\"\n"
              "tokens issued before stay valid until they expire (at most one hour)\n");
    // Both inputs must store plain "second". If the CR of the second input were kept, the stored
    // password would be "second\r" and this check would fail.
    EXPECT_TRUE(crypto::CheckPasswordNow(HashOf("ann"), "second"));
    EXPECT_FALSE(crypto::CheckPasswordNow(HashOf("ann"), "first"));
  }
  // bob still has the placeholder he was added with, so the resets reached ann's row only.
  EXPECT_EQ(HashOf("bob"), kHash);
}

TEST_F(AdminToolTest, RefusalsOfTheAccountCommandsChangeNothing) {
  // The first account gets id 1, which the to-do item inserted next names as its owner.
  AddAccount("ann", "user");
  (void)db_.Query(
      "INSERT INTO mst_todos (title, description, completed, user_id) "
      "VALUES ('t', 'd', false, 1) RETURNING id",
      {});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;  // nullopt: standard input from /dev/null
    std::string err;
  };
  // An empty line and no input at all are different mistakes with different messages. A piped "y"
  // is no confirmation, since only a terminal is asked, and the refusal names --yes as the way for
  // scripts. --yes is a plain flag, so the "no" after it counts as an unknown argument.
  const Case cases[] = {
      {"create with an empty password",
       {"create-user", "--username", "bob", "--role", "admin"},
       "\n",
       "tarnwick-admin: the password must not be empty\n"},
      {"create with no input at all",
       {"create-user", "--username", "bob", "--role", "admin"},
       std::nullopt,
       "tarnwick-admin: no password on standard input\n"},
      {"reset to an empty password",
       {"reset-password", "--username", "ann"},
       "\r\n",
       "tarnwick-admin: the password must not be empty\n"},
      {"reset of nobody",
       {"reset-password", "--username", "nobody"},
       "pw\n",
       "tarnwick-admin: no user named \"nobody\"\n"},
      {"reset without a name",
       {"reset-password"},
       "pw\n",
       "tarnwick-admin: --username must not be empty\n"},
      {"delete from a script without --yes",
       {"delete-user", "--username", "ann"},
       "y\n",
       "tarnwick-admin: delete-user asks for confirmation on a terminal; give --yes to delete "
       "\"ann\" without asking\n"},
      {"delete of nobody",
       {"delete-user", "--yes", "--username", "nobody"},
       std::nullopt,
       "tarnwick-admin: no user named \"nobody\"\n"},
      {"delete with a value for --yes",
       {"delete-user", "--username", "ann", "--yes", "no"},
       std::nullopt,
       "tarnwick-admin: unknown argument: no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string would still go through the pipe; only nullopt runs the tool without one.
    Outcome outcome = c.input ? RunWithInput(c.args, *c.input) : Run(c.args);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(c.err)) << outcome.err;
  }
  // One account left means both that bob was not created and that ann was not deleted. Her hash
  // and her item are compared as well, since a reset or a deletion of items would leave this count
  // at 1.
  EXPECT_EQ(Count("SELECT count(*) FROM mst_user"), 1);
  EXPECT_EQ(HashOf("ann"), kHash);
  EXPECT_EQ(Count("SELECT count(*) FROM mst_todos"), 1);
}

TEST_F(AdminToolTest, DeleteUserTakesTheAccountsItemsWithIt) {
  // The order fixes the ids: ann gets 1 and bob 2, and the items below refer to these numbers.
  AddAccount("ann", "user");
  AddAccount("bob", "user");
  (void)db_.Query(
      "INSERT INTO mst_todos (title, description, completed, user_id) "
      "VALUES ('a1', '', false, 1), ('a2', '', true, 1), ('b1', '', false, 2) RETURNING id",
      {});
  Outcome deleted = Run({"delete-user", "--username", "ann", "--yes"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  // ann owns two of the three items, so the message must count 2; completed items count like open
  // ones.
  EXPECT_EQ(deleted.out,
            "deleted user \"ann\" (id 1) and its 2 to-do items\n"
            "tokens issued to it before stay valid until they expire (at most one hour)\n");
  EXPECT_EQ(RoleOf("ann"), "<none>");
  EXPECT_EQ(RoleOf("bob"), "user");
  // Together the two counts show that bob's item is still there and that no item of ann's stayed
  // behind without an owner.
  EXPECT_EQ(Count("SELECT count(*) FROM mst_todos WHERE user_id = 2"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mst_todos"), 1);

  Outcome again = Run({"delete-user", "--yes", "--username", "bob"});
  EXPECT_EQ(again.code, 0) << again.err;
  // With a single item the noun is singular. Only the beginning is compared, as the line about
  // tokens was checked above.
  EXPECT_TRUE(again.out.starts_with("deleted user \"bob\" (id 2) and its 1 to-do item\n"))
      << again.out;
  EXPECT_EQ(Count("SELECT count(*) FROM mst_user"), 0);
}

// On a terminal the password is asked twice and never echoed, and a deletion waits for a "y".
TEST_F(AdminToolTest, OnATerminalItAsksTwiceWithoutEchoAndConfirmsDeletion) {
  AddAccount("ann", "user");
  (void)db_.Query(
      "INSERT INTO mst_todos (title, description, completed, user_id) "
      "VALUES ('a1', '', false, 1) RETURNING id",
      {});
  // Shared by three cases, of which only the third may succeed. They run in this order in one
  // database, so if an earlier one created bob, the third would find the name taken.
  const std::string create[] = {"create-user", "--username", "bob", "--role", "user"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> replies;
    int code;
    std::string shown;  // a part of what the terminal showed
  };
  // The empty password has just one reply because the tool refuses it before asking again. Both
  // secrets begin with "typed-", so one search below finds an echo of either.
  const Case cases[] = {
      {"two passwords that differ",
       {std::begin(create), std::end(create)},
       {{"Password: ", "typed-secret"}, {"Password again: ", "typed-other"}},
       1,
       "tarnwick-admin: the two passwords differ"},
      {"an empty password",
       {std::begin(create), std::end(create)},
       {{"Password: ", ""}},
       1,
       "tarnwick-admin: the password must not be empty"},
      {"the same password twice",
       {std::begin(create), std::end(create)},
       {{"Password: ", "typed-secret"}, {"Password again: ", "typed-secret"}},
       0,
       "created user \"bob\" with role \"user\""},
      {"a deletion declined",
       {"delete-user", "--username", "ann"},
       {{"delete user \"ann\" (id 1) and its 1 to-do item? [y/N] ", "n"}},
       1,
       "tarnwick-admin: not confirmed; nothing deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = RunOnTerminal(c.args, c.replies);
    EXPECT_EQ(outcome.code, c.code) << outcome.out;
    // The terminal shows the prompts along with the result, and turns line feeds into CR LF, so a
    // part is looked for instead of comparing the whole.
    EXPECT_NE(outcome.out.find(c.shown), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("typed-"), std::string::npos) << "echoed: " << outcome.out;
  }
  EXPECT_TRUE(crypto::CheckPasswordNow(HashOf("bob"), "typed-secret"));
  // The declined deletion left ann in place, which the confirmed one below depends on.
  EXPECT_EQ(RoleOf("ann"), "user");

  Outcome confirmed =
      RunOnTerminal({"delete-user", "--username", "ann"},
                    {{"delete user \"ann\" (id 1) and its 1 to-do item? [y/N] ", "y"}});
  EXPECT_EQ(confirmed.code, 0) << confirmed.out;
  EXPECT_NE(confirmed.out.find("deleted user \"ann\" (id 1) and its 1 to-do item"),
            std::string::npos)
      << confirmed.out;
  EXPECT_EQ(RoleOf("ann"), "<none>");
  // Her only item went with the account.
  EXPECT_EQ(Count("SELECT count(*) FROM mst_todos"), 0);
}

// --help is an answer, on standard output; no command at all is a mistake. Every command the
// usage names is in the manual page.
TEST_F(AdminToolTest, HelpGoesToStandardOutputAndNamesWhatTheManualPageDescribes) {
  // The last form shows that --help wins over the command before it: it prints the usage although
  // --username is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"delete-user", "--help"}}) {
    SCOPED_TRACE(args.front());
    Outcome help = Run(args);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tarnwick-admin COMMAND [OPTIONS]\n")) << help.out;
    EXPECT_EQ(help.err, "");
  }
  Outcome bare = Run({});
  // Code 2 sets a missing command apart from a command that was refused, which exits with 1.
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("usage: tarnwick-admin")) << bare.err;

  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  // Must stop the test here, since building a std::string from a null pointer is undefined.
  ASSERT_NE(root, nullptr);
  std::ifstream page_file(std::string(root) + "/deploy/man/tarnwick-admin.8");
  std::stringstream page;
  // If the page cannot be opened the text stays empty, and the search below then fails for the
  // commands.
  page << page_file.rdbuf();
  std::istringstream usage(Run({"--help"}).out);
  int commands = 0;
  for (std::string line; std::getline(usage, line);) {
    // A line indented by exactly two spaces starts a command; deeper ones continue a description.
    if (!line.starts_with("  ") || line.starts_with("   ")) continue;
    // In "  list-users ..." the next space is at 12, and 12 - 2 gives the ten characters of the
    // name. Without a space the length is huge and substr stops at the end of the line.
    std::string command = line.substr(2, line.find(' ', 2) - 2);
    std::string escaped;  // as roff writes it
    // A hyphen is written \- in the page, so list-users is searched for as list\-users.
    for (char ch : command) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(page.str().find(escaped), std::string::npos) << command;
    ++commands;
  }
  // Without this the test would pass when a new layout of the usage made the loop match no line at
  // all.
  EXPECT_GE(commands, 6);
}

TEST_F(AdminToolTest, ReportsAnUnreachableDatabaseAndAMissingEnvFile) {
  AddAccount("ann", "user");
  auto closed = test::FreePort();
  ASSERT_TRUE(closed) << closed.error().message;
  // Only the tool reads .env. db_ keeps its own settings, so RoleOf below still reaches the real
  // database.
  WriteEnv(std::to_string(*closed));
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const Case unreachable[] = {
      {{"list-users"}, "tarnwick-admin: cannot list users: connection to server at \"127.0.0.1\""},
      {{"set-role", "--username", "ann", "--role", "admin"},
       "tarnwick-admin: cannot change the role: connection to server at \"127.0.0.1\""},
  };
  for (const Case& c : unreachable) {
    SCOPED_TRACE(c.args.front());
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
    // The first line feed is also the last character, so the error is a single line even though
    // the database library's own message is part of it.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    // The database password of .env must not leak into the message.
    if (!db_.settings().password.empty()) {
      // Skipped for an empty password because an empty text is found at position 0 of anything.
      EXPECT_EQ(outcome.err.find(db_.settings().password), std::string::npos);
    }
  }
  EXPECT_EQ(RoleOf("ann"), "user");

  // Goes last, as any run after it would fail for want of the file.
  std::filesystem::remove(dir_.path() / ".env");
  Outcome no_env = Run({"list-users"});
  EXPECT_EQ(no_env.code, 1);
  EXPECT_EQ(no_env.err, "tarnwick-admin: cannot load .env from the working directory\n");
}

}  // namespace
}  // namespace tarnwick
