// `tarnwick-admin migrate` run as processes, as operators run it on several hosts at once, and
// the server's refusal of a schema that a newer build made.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/pg/test_database.h"
#include "support/process/process.h"

namespace tarnwick {
namespace {

using std::chrono::seconds;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The tests start the server by this path and the tool by the same path with "-admin" added.
std::string ServerBinary() {
  const char* server = std::getenv("TARNWICK_BINARY");  // NOLINT(concurrency-mt-unsafe)
  if (server == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
  return server;
}

// Waits up to 60 seconds, and only then reads the output, so that it is complete. A process
// without an exit code gives -1.
Outcome Finish(test::ChildProcess& child) {
  test::ExitStatus status = child.WaitForExit(seconds(60));
  return Outcome{.code = status.code.value_or(-1), .out = child.Stdout(), .err = child.Stderr()};
}

// The listing of --status for `db` when every known migration has `state`.
std::string Listing(const std::string& state, bool with_time) {
  std::string out = "version\tname\tstate\tapplied_at\n";
  for (const db::Migration& migration : db::EmbeddedMigrations()) {
    out += db::MigrationLabel(migration.version, migration.name);
    // The label ends in the name, so counting back from the end finds the one separator before it:
    // "0001_initial" becomes "0001", a tab and "initial". Underscores inside the name stay.
    out.replace(out.size() - migration.name.size() - 1, 1, "\t");
    // A pending migration has no time, so its line ends in a tab with nothing after it.
    out += "\t" + state + "\t" + (with_time ? "<time>" : "") + "\n";
  }
  return out;
}

// The applied_at column replaced by "<time>", which the listing cannot know in advance.
std::string WithoutTimes(const std::string& listing) {
  // Matches from the last tab of a line to its end, and only when a year from 2000 to 2099
  // follows. A line without a time is left as it is, so it would not equal the expected "<time>".
  return std::regex_replace(listing, std::regex("\t20[0-9]{2}-[^\t\n]+\n"), "\t<time>\n");
}

class MigrateCommandTest : public ::testing::Test {
 protected:
  MigrateCommandTest() {
    const db::ConnectionSettings& s = db_.settings();
    dir_.WriteFile(".env", "DB_HOST=" + s.host + "\nDB_PORT=" + s.port + "\nDB_NAME=" + s.dbname +
                               "\nDB_USER=" + s.user + "\nDB_PASSWORD='" + s.password +
                               "'\nJWT_SIGNATURE_KEY=migrate-test-key-0123456789abcdef\n");
  }

  [[nodiscard]] test::ChildProcess Start(const std::string& binary, std::vector<std::string> args,
                                         const test::Environment& extra = {}) const {
    test::Environment env = test::BaseEnvironment();
    // `extra` is applied last, so a variable given by the test replaces one of the same name.
    for (const auto& [name, value] : extra) env[name] = value;
    auto child = test::ChildProcess::Start(test::ProcessOptions{
        .binary = binary, .args = std::move(args), .working_dir = dir_.path(), .environment = env});
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
  }

  [[nodiscard]] Outcome Admin(std::vector<std::string> args) const {
    test::ChildProcess child = Start(ServerBinary() + "-admin", std::move(args));
    return Finish(child);
  }

  [[nodiscard]] int Recorded() const {
    return std::stoi(
        db_.Query("SELECT count(*) FROM tarnwick_schema_migrations").at(0).at(0).value_or("0"));
  }

  test_support::TestDatabase db_{test_support::TestServerSettings(), ""};
  test::ScopedTempDir dir_;
};

TEST_F(MigrateCommandTest, StatusListsPendingThenAppliedAndChangesNothing) {
  Outcome pending = Admin({"migrate", "--status"});
  EXPECT_EQ(pending.code, 0) << pending.err;
  EXPECT_EQ(pending.out, Listing("pending", false));
  // Shows that the database began without tables and that --status made none, not even the one in
  // which migrations are recorded.
  EXPECT_TRUE(db_.Query("SELECT 1 FROM pg_tables WHERE schemaname = 'public'").empty());

  Outcome migrated = Admin({"migrate"});
  EXPECT_EQ(migrated.code, 0) << migrated.err;
  EXPECT_TRUE(migrated.out.starts_with("applied 0001_initial\n")) << migrated.out;
  EXPECT_EQ(migrated.err, "");

  Outcome applied = Admin({"migrate", "--status"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(WithoutTimes(applied.out), Listing("applied", true));

  // A wrong argument exits with 2, unlike the 1 of a migration that is refused.
  Outcome wrong = Admin({"migrate", "--force"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err, "tarnwick-admin: migrate takes no argument but --status\n");
}

// Two hosts start the command at the same moment: the lock makes the second wait and then find
// everything applied, so each migration runs exactly once. The test holds the lock itself until
// both wait, so that they certainly meet.
TEST_F(MigrateCommandTest, TwoProcessesAtOnceApplyEachMigrationOnce) {
  const db::ConnectionSettings& s = db_.settings();
  const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(),     s.port.c_str(),   s.user.c_str(),
                          s.password.c_str(), s.dbname.c_str(), nullptr};
  // PQfinish runs even when an ASSERT leaves the test early. Closing the connection also frees the
  // lock, so the two processes are not left waiting for it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdbParams(keywords, values, 0),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
  const std::string key = std::to_string(db::kMigrationLockKey);
  // This lock belongs to the session and is held until it is unlocked or the connection closes.
  // The key is the constant from the migrations code, so it is the very lock that the tool waits
  // for.
  PQclear(PQexec(holder.get(), ("SELECT pg_advisory_lock(" + key + ")").c_str()));

  test::ChildProcess first = Start(ServerBinary() + "-admin", {"migrate"});
  test::ChildProcess second = Start(ServerBinary() + "-admin", {"migrate"});
  auto waiting = [this] {
    return db_.Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
        .at(0)
        .at(0)
        .value_or("0");
  };
  // At most 600 rounds of 50 ms, about 30 seconds, for both processes to start and queue up.
  for (int i = 0; i < 600 && waiting() != "2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Releasing the lock earlier could let one process finish before the other had asked for it, and
  // the test would no longer show them meeting.
  ASSERT_EQ(waiting(), "2");
  PQclear(PQexec(holder.get(), ("SELECT pg_advisory_unlock(" + key + ")").c_str()));

  // Either process may get the lock first, so the checks below count over both outcomes instead of
  // expecting a certain winner.
  const Outcome outcomes[] = {Finish(first), Finish(second)};
  int applied_first = 0;
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_TRUE(
        outcome.out.starts_with("waiting for another migration run on this database to finish\n"))
        << outcome.out;
    applied_first += outcome.out.find("applied 0001_initial\n") != std::string::npos ? 1 : 0;
    // The process that came second has nothing to apply and must say so, naming the last version
    // that this build contains.
    if (outcome.out.find("applied") == std::string::npos) {
      EXPECT_TRUE(outcome.out.ends_with("the schema is up to date (version " +
                                        std::to_string(db::EmbeddedMigrations().back().version) +
                                        ")\n"))
          << outcome.out;
    }
  }
  EXPECT_EQ(applied_first, 1);
  // A migration that ran twice, or was left out, would show as a wrong number of rows.
  EXPECT_EQ(Recorded(), static_cast<int>(db::EmbeddedMigrations().size()));
}

TEST_F(MigrateCommandTest, ServerRefusesASchemaNewerThanItKnows) {
  ASSERT_EQ(Admin({"migrate"}).code, 0);
  // One above the last known version is the smallest that this build cannot know. Only the record
  // is inserted; no table changes.
  const int newer = db::EmbeddedMigrations().back().version + 1;
  db_.ExecSql("INSERT INTO tarnwick_schema_migrations (version, name) VALUES (" +
              std::to_string(newer) + ", 'from_a_newer_build')");
  Result<int> port = test::FreePort();
  ASSERT_TRUE(port) << port.error().message;

  test::ChildProcess server = Start(ServerBinary(), {}, {{"API_PORT", std::to_string(*port)}});
  Outcome refused = Finish(server);
  EXPECT_EQ(refused.code, 1);
  // The name line is printed before the schema is checked, and nothing follows it on standard
  // output.
  EXPECT_EQ(refused.out, "Tarnwick JWT\n");
  // The time is matched by its form only. The two numbers must be exact: the version found and,
  // one lower, the newest that the build knows.
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} the database's schema is at version )" +
      std::to_string(newer) + ", newer than this build knows \\(" + std::to_string(newer - 1) +
      "\\); start a build that knows it, or restore an older database\n");
  EXPECT_TRUE(std::regex_match(refused.err, line)) << refused.err;

  // The tool refuses it as well, and changes nothing.
  Outcome tool = Admin({"migrate"});
  EXPECT_EQ(tool.code, 1);
  EXPECT_NE(tool.err.find("newer than this build knows"), std::string::npos) << tool.err;
  // Versions run from 1 without gaps, so the known rows plus the inserted one are as many as
  // `newer`: with 3 known, 4 rows and version 4.
  EXPECT_EQ(Recorded(), newer);
  Outcome status = Admin({"migrate", "--status"});
  // --status only reads, so it still succeeds here and lists the extra row as unknown.
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\tfrom_a_newer_build\tunknown\t"), std::string::npos) << status.out;

  // The same schema at the version the build knows: the server starts.
  db_.ExecSql("DELETE FROM tarnwick_schema_migrations WHERE version = " + std::to_string(newer));
  test::ChildProcess serving = Start(ServerBinary(), {}, {{"API_PORT", std::to_string(*port)}});
  // An open port shows that the server got past the schema check; the refused one had exited
  // instead.
  EXPECT_TRUE(serving.WaitForPort(*port, seconds(60))) << serving.Stderr();
}

}  // namespace
}  // namespace tarnwick
