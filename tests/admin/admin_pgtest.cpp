// The operator's commands list-users and set-role, run as processes.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pg/test_database.h"
#include "support/process/process.h"

namespace tarnwick {
namespace {

// What a stored password looks like; it must never reach the tool's output.
constexpr std::string_view kHash = "$2a$10$abcdefghijklmnopqrstuuQ0V8N5S9wV0y7ZpGq4mFzq2Hh9n3Oa6";

// What one run of the tool left behind. The code stays -1 when the process ended without an exit
// code, so such a run fails the checks for 0 and for 1.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test gets its own fixture object, and with it its own TestDatabase and working directory.
// The listing test relies on starting without accounts and on ids counting from 1.
class AdminToolTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the database settings and the directory are
  // ready when .env is written. The tool's path is the server's with "-admin" appended.
  AdminToolTest() {
    const char* server = std::getenv("TARNWICK_BINARY");
    if (server == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
    binary_ = std::string(server) + "-admin";
    WriteEnv(db_.settings().port);
  }

  // The port is a parameter so that a test can point the tool at another port while db_ keeps its
  // own settings. The other values come from db_ each time.
  void WriteEnv(const std::string& db_port) const {
    const db::ConnectionSettings& s = db_.settings();
    dir_.WriteFile(".env", "DB_HOST=" + s.host + "\nDB_PORT=" + db_port + "\nDB_NAME=" + s.dbname +
                               "\nDB_USER=" + s.user + "\nDB_PASSWORD='" + s.password +
                               "'\nJWT_SIGNATURE_KEY=admin-test-key\n");
  }

  // Writes the row directly, without the tool. Passing the values as query parameters lets a name
  // hold quotes, tabs or line breaks without any SQL quoting.
  void AddAccount(const std::string& username, const std::string& role) const {
    (void)db_.Query(
        "INSERT INTO mst_user (username, password, role) VALUES ($1, $2, $3) "
        "RETURNING id",
        {username, std::string(kHash), role});
  }

  // The two placeholders keep a missing account and a NULL role apart, and neither equals a role
  // the tests expect.
  [[nodiscard]] std::string RoleOf(const std::string& username) const {
    auto rows = db_.Query("SELECT role FROM mst_user WHERE username = $1", {username});
    return rows.empty() ? "<none>" : rows[0][0].value_or("<null>");
  }

  // Starts the tool in dir_, where it finds the .env written by WriteEnv, and reads both output
  // streams after waiting for the exit. A failed start throws instead of returning an Outcome.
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

  test_support::TestDatabase db_;
  test::ScopedTempDir dir_;
  std::string binary_;
};

TEST_F(AdminToolTest, ListUsersPrintsOneSafeLinePerAccountAndNoPassword) {
  // Runs before any account exists: an empty table still prints the header and counts as success.
  Outcome empty = Run({"list-users"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "id\tusername\trole\n");

  AddAccount("root", "admin");
  AddAccount("ann", "user");
  // A name may hold anything; a terminal escape or a line break must not pass through raw.
  AddAccount("ev\x1b[2Jil\nroot\tadmin", "user");
  // The backslash and the quote are escape characters in the output, so they must themselves come
  // out escaped.
  AddAccount("b\\o\"b", "admin");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Ids follow the order of insertion above, so the admin filter leaves 1 and 4. The escape byte,
  // line break and tab of account 3 appear as \x1b, \x0a and \x09, which keeps it on one line with
  // three columns. A role nobody holds gives the bare header, not an error.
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
    SCOPED_TRACE(c.args.back());
    Outcome listed = Run(c.args);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, c.out);
    EXPECT_EQ(listed.err, "");
    // The opening characters of kHash are enough to catch a hash that is printed only in part.
    EXPECT_EQ(listed.out.find("$2a$"), std::string::npos);
  }
}

TEST_F(AdminToolTest, SetRoleChangesOnlyTheNamedAccountAndSaysWhatItDid) {
  AddAccount("ann", "user");
  // The second account is the control: it must keep its role when only "ann" is named.
  AddAccount("bob", "user");

  Outcome promoted = Run({"set-role", "--username", "ann", "--role", "admin"});
  EXPECT_EQ(promoted.code, 0) << promoted.err;
  EXPECT_EQ(promoted.out,
            "changed the role of user \"ann\" from \"user\" to \"admin\"\n"
            "tokens issued before keep the role \"user\" until they expire (at most one hour)\n");
  EXPECT_EQ(RoleOf("ann"), "admin");
  EXPECT_EQ(RoleOf("bob"), "user");

  // Repeating the command is a success with its own message, not a failure.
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
  // "bob" has no account in this test, yet the repeated option is what gets reported, so the
  // arguments are judged before any name is looked up.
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
    EXPECT_EQ(outcome.out, "");
    // Only the start is compared, because the unknown-option case goes on with usage text after
    // the expected prefix.
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
  }
  // Several refused commands named "ann", so one look after the loop shows that none of them
  // changed the role.
  EXPECT_EQ(RoleOf("ann"), "user");
}

TEST_F(AdminToolTest, ReportsAnUnreachableDatabaseAndAMissingEnvFile) {
  AddAccount("ann", "user");
  // A free port has no listener, so connecting to it fails. The assertion must come before the
  // port is dereferenced.
  auto closed = test::FreePort();
  ASSERT_TRUE(closed) << closed.error().message;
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
    // The first line break is also the last byte, so the message is exactly one line. An empty
    // text would pass this check as well, since both sides wrap to the same value; the prefix
    // check above rules that out.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    // The database password of .env must not leak into the message.
    if (!db_.settings().password.empty()) {
      // An empty password would be found at position 0 of any text, hence the condition around
      // this check.
      EXPECT_EQ(outcome.err.find(db_.settings().password), std::string::npos);
    }
  }
  // RoleOf goes through db_, which does not read the rewritten .env and still reaches the real
  // database.
  EXPECT_EQ(RoleOf("ann"), "user");

  // Comes last because the runs above need the file.
  std::filesystem::remove(dir_.path() / ".env");
  Outcome no_env = Run({"list-users"});
  EXPECT_EQ(no_env.code, 1);
  EXPECT_EQ(no_env.err, "tarnwick-admin: cannot load .env from the working directory\n");
}

}  // namespace
}  // namespace tarnwick
