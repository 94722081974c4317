/*
 * Tests the Database handle, from reading its options to losing the server under it. Statements
 * are coroutines that run on an IoThread, while the test thread starts them through RunOn or
 * RunConcurrently and blocks for their results. The fixtures own a database or a whole server, an
 * io thread and a pool, and their member order decides the order of shutdown. Where a test needs
 * to watch or end the pool's sessions, it does so through the separate TestDatabase handle. Server
 * process ids tell the sessions apart.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>  // before Asio
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/db_test_support.h"
#include "runtime/io_runtime.h"
#include "support/pg/private_cluster.h"
#include "support/pg/test_database.h"

namespace tarnwick::db {
namespace {

using test_support::FreeLoopbackPort;
using test_support::PrivateCluster;
using test_support::TestDatabase;

// libpq's text for a refused TCP connection, made one line.
std::string RefusedText(int port) {
  return "connection to server at \"127.0.0.1\", port " + std::to_string(port) +
         " failed: Connection refused Is the server running on that host and accepting TCP/IP "
         "connections?";
}

// Each session has its own server process, so the size of the set is the number of connections
// that served the results. A failed result is reported and left out, and the rest are still
// counted.
std::set<std::string> BackendPids(const std::vector<Result<QueryResult>>& results) {
  std::set<std::string> pids;
  for (const auto& result : results) {
    EXPECT_TRUE(result) << result.error().message;
    if (result) pids.emplace(result->Value(0, 0));
  }
  return pids;
}

// Statements are prepared unless the operator switches it off; the pool size takes only a
// positive whole number.
TEST(PoolOptionsTest, ReadsPrepareAndPoolSizeFromTheEnvironment) {
  struct Case {
    const char* prepare;  // nullptr: unset
    const char* pool_size;
    bool want_prepare;
    int want_size;
  };
  // "off", "0" and "false" switch preparing off, while an empty value leaves it on. A pool size of
  // "x", "0" or "-3" falls back to 4.
  const Case cases[] = {
      {nullptr, nullptr, true, 4}, {"off", nullptr, false, 4}, {"0", "2", false, 2},
      {"false", "x", false, 4},    {"on", "0", true, 4},       {"", "-3", true, 4},
  };
  // Unsetting matters as much as setting: a null entry must not inherit the value of the row
  // before it.
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("prepare=") + (c.prepare ? c.prepare : "(unset)") +
                 " pool_size=" + (c.pool_size ? c.pool_size : "(unset)"));
    set("TARNWICK_DB_PREPARE", c.prepare);
    set("TARNWICK_DB_POOL_SIZE", c.pool_size);
    const PoolOptions options = PoolOptionsFromEnvironment();
    EXPECT_EQ(options.prepare_statements, c.want_prepare);
    EXPECT_EQ(options.connections_per_thread, c.want_size);
  }
  // The environment belongs to the whole process, so the last row's values must not reach later
  // tests.
  unsetenv("TARNWICK_DB_PREPARE");
  unsetenv("TARNWICK_DB_POOL_SIZE");
}

// Default settings are enough here, because opening checks the driver's name and does not connect.
TEST(DatabaseOpenTest, AcceptsOnlyThePostgresDriver) {
  EXPECT_TRUE(Open("postgres", ConnectionSettings{}));
  auto other = Open("mysql", ConnectionSettings{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unsupported database driver \"mysql\"");
}

TEST(DatabaseOpenTest, OpensWithoutAServerAndFailsEachStatement) {
  const int port = FreeLoopbackPort();
  // Two ways for a connection to fail: nothing listens on the port, or the name does not resolve.
  // Names under .invalid are reserved and never do.
  const struct {
    const char* host;
    std::string message;  // the whole text, or its start when the rest is the resolver's
    bool whole;
  } cases[] = {
      {"127.0.0.1", RefusedText(port), true},
      {"no-such-host.invalid",
       "could not translate host name \"no-such-host.invalid\" to address: ", false},
  };
  runtime::IoThread io;
  io.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto db = OpenOrDie(ConnectionSettings{.host = c.host,
                                           .port = std::to_string(port),
                                           .user = "u",
                                           .password = "p",
                                           .dbname = "d"},
                        2);
    // More statements than connections: a failed attempt hands its turn to the next waiting
    // statement, which tries afresh, so none is left waiting. Later statements try again too.
    auto results = RunConcurrently(io, 6, [&db](int) { return db->Query("SELECT 1", {}); });
    results.push_back(RunOn(io, *db, "SELECT 1"));
    for (const auto& result : results) {
      ASSERT_FALSE(result);
      const std::string& message = result.error().message;
      // Compares the whole text or just its first c.message.size() characters. substr stops at the
      // end of a shorter message, so that case fails the comparison and does not throw.
      EXPECT_EQ(c.whole ? message : message.substr(0, c.message.size()), c.message);
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// RunSync drives the statement on the test thread, which is no io thread. The expected text shows
// that it is turned away for that reason, not for a failed connection.
TEST(DatabaseOpenTest, RefusesStatementsOffTheIoThreads) {
  auto db = OpenOrDie(ConnectionSettings{}, 1);
  auto result = RunSync(db->Query("SELECT 1", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "database statements must run on an io thread");
}

// Every behaviour holds with and without per-connection prepared statements.
class DatabaseTest : public ::testing::TestWithParam<bool> {
 protected:
  // Small enough that a few statements at once already have to share or wait.
  static constexpr int kPoolSize = 2;

  DatabaseTest() : db_(OpenOrDie(test_db_.settings(), kPoolSize, GetParam())) { io_.Start(); }

  // Blocks the test thread until the statement has finished on io_.
  Result<QueryResult> Run(std::string_view sql, const std::vector<std::string>& params = {}) {
    return RunOn(io_, *db_, sql, params);
  }

  // Waits until the server has no session with that process id any more.
  void AwaitBackendGone(const std::string& pid) {
    // Asks through test_db_ and not through db_, since a statement on the pool could itself find
    // the ended connection and replace it before the test looks.
    while (!test_db_.Query("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Comes first because the pool is opened with its settings. Members are destroyed in reverse, so
  // the database also outlives the pool's sessions.
  TestDatabase test_db_;
  runtime::IoThread io_;
  std::shared_ptr<Database> db_;  // declared last: closed before the io thread stops
};

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseTest, ::testing::Bool(),
                         [](const auto& mode) { return mode.param ? "Prepared" : "Unprepared"; });

TEST_P(DatabaseTest, SendsParametersAsTextAndReadsTextBack) {
  auto result = Run(
      "SELECT $1::text AS same, $2::bigint + 1 AS next, NULL::text AS nothing, ''::text AS empty, "
      "$3::boolean AS flag, $4 AS untyped",
      {"it's \"quoted\" \\ ünïcödé", "41", "true", "1; DROP TABLE x"});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->Rows(), 1);
  ASSERT_EQ(result->Columns(), 6);
  // NULL and the empty string both read as "", so only IsNull tells them apart. Booleans come back
  // in the server's short form, "t", and the SQL inside $4 stays plain data.
  const struct {
    const char* name;
    const char* value;
    bool null;
  } columns[] = {
      {"same", "it's \"quoted\" \\ ünïcödé", false},
      {"next", "42", false},
      {"nothing", "", true},
      {"empty", "", false},
      {"flag", "t", false},
      {"untyped", "1; DROP TABLE x", false},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(columns[i].name);
    EXPECT_EQ(result->ColumnName(i), columns[i].name);
    EXPECT_EQ(result->Value(0, i), columns[i].value);
    EXPECT_EQ(result->IsNull(0, i), columns[i].null);
  }
}

TEST_P(DatabaseTest, ConnectsByHostName) {
  ConnectionSettings settings = test_db_.settings();
  // Where the server is reached by another address or a socket, localhost need not lead to it.
  if (settings.host != "127.0.0.1") GTEST_SKIP() << "the server is not on 127.0.0.1";
  // localhost may name ::1 as well, where nothing listens: libpq moves on to the next address.
  settings.host = "localhost";
  auto db = OpenOrDie(settings, 1, GetParam());
  auto result = RunOn(io_, *db, "SELECT current_database()");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->Value(0, 0), test_db_.name());
}

TEST_P(DatabaseTest, ReadsEveryRowInTheServersOrder) {
  // Descending, so rows in the order of generation would fail: row 0 must hold 4 and 16, row 3
  // must hold 1 and 1.
  auto rows = Run("SELECT n, n * n FROM generate_series(1, $1::int) AS n ORDER BY n DESC", {"4"});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->Rows(), 4);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(rows->Value(row, 0), std::to_string(4 - row));
    EXPECT_EQ(rows->Value(row, 1), std::to_string((4 - row) * (4 - row)));
  }
  // No rows is a success with an empty result, not an error.
  auto none = Run("SELECT 1 WHERE false");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->Rows(), 0);
}

// Three rows go in, two are marked done, and deleting those leaves one for the SELECT. The update
// of id 99 reports 0, which is a count, while CREATE TABLE has none and gives an error when asked.
TEST_P(DatabaseTest, ReportsAffectedRowsOfCommands) {
  // One table, changed step by step: each step's count depends on the ones before.
  const struct {
    const char* sql;
    std::vector<std::string> params;
    std::optional<long long> affected;  // nullopt: the result carries no count
  } steps[] = {
      {"CREATE TABLE items (id int PRIMARY KEY, done boolean NOT NULL DEFAULT false)", {}, {}},
      {"INSERT INTO items (id) VALUES (1), (2), (3)", {}, 3},
      {"UPDATE items SET done = true WHERE id >= $1", {"2"}, 2},
      {"UPDATE items SET done = true WHERE id = $1", {"99"}, 0},
      {"DELETE FROM items WHERE done = $1", {"true"}, 2},
      {"SELECT id FROM items", {}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    auto result = Run(step.sql, step.params);
    // Stops the test at the first failure, as the later counts would be wrong too.
    ASSERT_TRUE(result) << result.error().message;
    auto affected = result->AffectedRows();
    if (step.affected) {
      ASSERT_TRUE(affected) << affected.error().message;
      EXPECT_EQ(*affected, *step.affected);
    } else {
      ASSERT_FALSE(affected);
      EXPECT_EQ(affected.error().message, "the statement reports no affected-row count");
    }
  }
}

TEST_P(DatabaseTest, TurnsFailuresIntoOneLineTexts) {
  ASSERT_TRUE(Run("CREATE TABLE uniq (id int PRIMARY KEY)"));
  ASSERT_TRUE(Run("INSERT INTO uniq VALUES (1)"));
  // Server errors carry severity, text and SQLSTATE on one line. The last case has no SQLSTATE, as
  // its text is not a server error; its explicit length of 3 is needed to get the NUL byte into
  // the string.
  const struct {
    const char* sql;
    std::vector<std::string> params;
    const char* message;
  } cases[] = {
      {"SELECT $1::bigint",
       {"abc"},
       "ERROR: invalid input syntax for type bigint: \"abc\" "
       "(SQLSTATE 22P02)"},
      {"SELEC 1", {}, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT * FROM missing", {}, "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)"},
      {"INSERT INTO uniq VALUES ($1)",
       {"1"},
       "ERROR: duplicate key value violates unique constraint \"uniq_pkey\" (SQLSTATE 23505)"},
      {"SELECT $1::text",
       {std::string("a\0b", 3)},
       "parameter $1 contains a NUL byte, which a text value cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = Run(c.sql, c.params);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
  // A failed statement leaves its connection fit for the next one.
  auto after = Run("SELECT count(*) FROM uniq");
  ASSERT_TRUE(after) << after.error().message;
  // Still the one row from the setup: the duplicate insert added nothing.
  EXPECT_EQ(after->Value(0, 0), "1");
}

// The short sleep keeps sessions busy, so the 200 statements really compete. With two connections
// they need at least 200 * 0.01 / 2 = 1 second, and each must succeed, however long it waited.
TEST_P(DatabaseTest, QueuesStatementsBeyondThePoolSize) {
  auto results = RunConcurrently(
      io_, 200, [this](int) { return db_->Query("SELECT pg_backend_pid(), pg_sleep(0.01)", {}); });
  const auto pids = BackendPids(results);
  EXPECT_LE(pids.size(), static_cast<std::size_t>(kPoolSize));
}

// Both threads use one handle at the same time, yet no server process may serve both. The second
// run needs its own thread because RunConcurrently blocks its caller. `other` is a local and goes
// before the fixture's members, so the handle has to be dropped by hand at the end.
TEST_P(DatabaseTest, KeepsEachIoThreadsConnectionsToItself) {
  runtime::IoThread other;
  other.Start();
  auto statement = [this](int) {
    return db_->Query("SELECT pg_backend_pid(), pg_sleep(0.01)", {});
  };
  auto on_other = std::async(
      std::launch::async, [&other, &statement] { return RunConcurrently(other, 20, statement); });
  const auto mine = BackendPids(RunConcurrently(io_, 20, statement));
  const auto theirs = BackendPids(on_other.get());
  EXPECT_LE(mine.size(), static_cast<std::size_t>(kPoolSize));
  EXPECT_LE(theirs.size(), static_cast<std::size_t>(kPoolSize));
  for (const auto& pid : mine) EXPECT_EQ(theirs.count(pid), 0u) << pid;
  db_.reset();  // before `other` stops: its pool holds connections registered on it
}

// The connection ends while no statement is using it. The next statement must succeed on a new
// session, without the caller seeing an error.
TEST_P(DatabaseTest, ReplacesAnIdleConnectionTheServerEnded) {
  auto first = Run("SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().message;
  const std::string pid(first->Value(0, 0));
  // The server answers "t" once it has sent the signal, which can be before the session is gone;
  // hence the wait that follows.
  ASSERT_EQ(test_db_.Query("SELECT pg_terminate_backend($1::int)", {pid}),
            test_support::SqlRows{{"t"}});
  AwaitBackendGone(pid);

  auto next = Run("SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->Value(0, 0), pid);
}

// Unlike an idle connection's end, this one hits a statement already running, so its caller gets
// the server's error and the statement is not repeated. The handle stays usable.
TEST_P(DatabaseTest, FailsAStatementWhoseSessionIsEndedAndRecovers) {
  auto running = std::async(std::launch::async, [this] { return Run("SELECT pg_sleep(60)"); });
  // Matching the whole query text keeps this search from finding itself, and the database name
  // keeps out sessions of other databases on the same server.
  const std::string find =
      "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND datname = $1";
  test_support::SqlRows found;
  // The statement starts on another thread, so it may take a few rounds before the server shows
  // it.
  while ((found = test_db_.Query(find, {test_db_.name()})).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test_db_.Query("SELECT pg_terminate_backend($1::int)", {*found[0][0]}),
            test_support::SqlRows{{"t"}});

  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message,
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  auto next = Run("SELECT 1");
  ASSERT_TRUE(next) << next.error().message;
}

// The server itself goes away and comes back under one handle.
class DatabaseServerLossTest : public ::testing::Test {
 protected:
  // Has a private server, since stopping a shared one would break other tests. The pool size
  // matches the three statements of RunThree.
  DatabaseServerLossTest() : db_(OpenOrDie(cluster_.settings(), 3)) { io_.Start(); }

  // The sleep makes the three overlap, so they spread over the pool's connections and do not
  // follow one another on a single one.
  std::vector<Result<QueryResult>> RunThree() {
    return RunConcurrently(io_, 3,
                           [this](int) { return db_->Query("SELECT 1, pg_sleep(0.05)", {}); });
  }

  PrivateCluster cluster_;
  runtime::IoThread io_;
  std::shared_ptr<Database> db_;
};

// The first round leaves idle connections behind for the stop to break. Once the server is back,
// the same handle must serve all three statements at the first try.
TEST_F(DatabaseServerLossTest, FailsWhileTheServerIsDownAndRecoversWithoutANewHandle) {
  for (const auto& result : RunThree()) ASSERT_TRUE(result) << result.error().message;

  cluster_.Stop();
  // The idle connections are found ended; new ones are refused.
  for (const auto& result : RunThree()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, RefusedText(cluster_.port()));
  }

  cluster_.Start();
  for (const auto& result : RunThree()) EXPECT_TRUE(result) << result.error().message;
}

// Here the server is already back when the next statements come, so the pool may still hold
// connections whose end it has not noticed.
TEST_F(DatabaseServerLossTest, ReplacesConnectionsLeftIdleByARestart) {
  for (const auto& result : RunThree()) ASSERT_TRUE(result) << result.error().message;

  cluster_.Restart();
  // A connection may lose the race with the server's goodbye; such a statement fails with a
  // plain one-line text, and never hangs.
  for (const auto& result : RunThree()) {
    if (!result) {
      EXPECT_FALSE(result.error().message.empty());
      EXPECT_EQ(result.error().message.find('\n'), std::string::npos);
    }
  }
  // The round before has used up the stale connections, so now no failure is accepted.
  for (const auto& result : RunThree()) EXPECT_TRUE(result) << result.error().message;
}

}  // namespace
}  // namespace tarnwick::db
