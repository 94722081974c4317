// Statements sharing connections, time limits, and cancellation, through the Database handle.
#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>  // before Asio
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include "db/db_test_support.h"
#include "db/statement.h"
#include "support/pg/test_database.h"

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using test_support::ExecSqlOn;
using test_support::TestDatabase;

std::shared_ptr<Database> OpenWith(const ConnectionSettings& settings, PoolOptions options) {
  auto opened = Open("postgres", settings, options);
  if (!opened) throw std::runtime_error(opened.error().message);
  return *opened;
}

TEST(LaneTest, ReadsAndWritesByKeyArePipelinedTheRestRunsAlone) {
  const struct {
    const char* sql;
    std::size_t params;
    Lane lane;
  } cases[] = {
      {"SELECT id FROM t WHERE id = $1", 1, Lane::kLookup},
      {"  select id from t where id = $1", 1, Lane::kLookup},
      {"SELECT id FROM t", 0, Lane::kOwn},                             // may read a whole table
      {"SELECT id FROM t WHERE id = $1 FOR UPDATE", 1, Lane::kWrite},  // waits on row locks
      {"SELECT id FROM t WHERE id = $1 for share", 1, Lane::kWrite},
      {"SELECTED", 1, Lane::kOwn},
      {"UPDATE t SET x = $2 WHERE id = $1", 2, Lane::kWrite},
      {"\n insert INTO t VALUES ($1)", 1, Lane::kWrite},
      {"DELETE FROM t WHERE id = $1", 1, Lane::kWrite},
      {"DELETE FROM t", 0, Lane::kOwn},  // may change a whole table
      {"INSERTED $1", 1, Lane::kOwn},
      {"WITH x AS (DELETE FROM t RETURNING id) SELECT $1", 1, Lane::kOwn},
      {"WITH x AS (INSERT INTO t VALUES ($1) RETURNING id) INSERT INTO u SELECT id FROM x", 1,
       Lane::kWrite},
      {"WITH x AS (INSERT INTO t VALUES ($1) RETURNING id) UPDATE u SET y = 1", 1, Lane::kOwn},
      {"BEGIN", 0, Lane::kOwn},
  };
  // The cache holds two texts; the others are read every time, with the same outcome.
  LaneCache cache(2);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(LaneOf(c.sql, c.params), c.lane);
      EXPECT_EQ(cache.Of(c.sql, c.params), c.lane);
    }
  }
}

TEST(PoolOptionsTest, ReadsThePipelineAndTheTimeLimitsFromTheEnvironment) {
  const char* names[] = {"TARNWICK_DB_PIPELINE",          "TARNWICK_DB_PIPELINE_DEPTH",
                         "TARNWICK_DB_TIMEOUT",           "TARNWICK_DB_LOCK_TIMEOUT",
                         "TARNWICK_DB_PIPELINE_STALL_MS", "TARNWICK_DB_WRITE_CONNECTIONS"};
  const struct {
    std::vector<const char*> values;  // in the order of `names`; nullptr: unset
    int depth;
    long long timeout_ms;
    long long lock_ms;
    long long stall_ms = 5;
    int writers = 0;
  } cases[] = {
      {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, 8, 10000, 5000},
      {{"off", "4", nullptr, nullptr, "20", "3"}, 1, 10000, 5000, 20, 3},
      {{"on", "4", "1.5", nullptr, "0", "0"}, 4, 1500, 750},
      {{nullptr, "0", "2", "0", "x", "-1"}, 8, 2000, 0},
      {{nullptr, "x", "-1", "0.25", nullptr, "x"}, 8, 10000, 250},
      {{"false", nullptr, "0", "abc", nullptr, nullptr}, 1, 10000, 5000},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (c.values[i] == nullptr) {
        unsetenv(names[i]);
      } else {
        setenv(names[i], c.values[i], 1);
      }
    }
    const PoolOptions options = PoolOptionsFromEnvironment();
    EXPECT_EQ(options.pipeline_depth, c.depth);
    EXPECT_EQ(options.timeout.count(), c.timeout_ms);
    EXPECT_EQ(options.lock_timeout.count(), c.lock_ms);
    EXPECT_EQ(options.stall_after.count(), c.stall_ms);
    EXPECT_EQ(options.write_connections, c.writers);
  }
  for (const char* name : names) unsetenv(name);
}

// Pipelined and one at a time, prepared and not.
class SharedConnectionTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  SharedConnectionTest()
      : db_(OpenWith(test_db_.settings(), PoolOptions{.connections_per_thread = 1,
                                                      .prepare_statements = std::get<1>(GetParam()),
                                                      .pipeline_depth = std::get<0>(GetParam())})) {
    io_.Start();
  }

  static constexpr int kCount = 300;

  // Sends kCount statements at once, the i-th texts[i % 3] with the value i ("x" and i when
  // i % 3 == 1, which no number reads); the answers as text: the first value, or the error.
  std::vector<std::string> RunThirds(const std::array<std::string_view, 3>& texts) {
    std::vector<std::string> values(kCount);
    std::vector<std::string_view> views(kCount);
    for (int i = 0; i < kCount; ++i) {
      values[i] = (i % 3 == 1 ? "x" : "") + std::to_string(i);
      views[i] = values[i];
    }
    auto results = RunConcurrently(io_, kCount, [this, &texts, &views](int i) {
      return db_->Query(texts[i % 3], std::span(&views[i], 1));
    });
    std::vector<std::string> answers;
    for (const auto& result : results) {
      answers.emplace_back(result ? result->Value(0, 0) : result.error().message);
    }
    return answers;
  }

  TestDatabase test_db_;
  runtime::IoThread io_;
  std::shared_ptr<Database> db_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SharedConnectionTest,
                         ::testing::Combine(::testing::Values(8, 1), ::testing::Bool()),
                         [](const auto& mode) {
                           return std::string(std::get<0>(mode.param) > 1 ? "Pipelined"
                                                                          : "OneAtATime") +
                                  (std::get<1>(mode.param) ? "Prepared" : "Unprepared");
                         });

TEST_P(SharedConnectionTest, EveryStatementGetsItsOwnAnswer) {
  // A third succeed, a third fail on their own value, a third fail to parse: the first of those
  // fails while preparing, with the others of its text queued right behind it.
  const auto answers = RunThirds({"SELECT $1::int + 1", "SELECT $1::bigint", "SELEC $1"});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(answers[i], i % 3 == 0 ? std::to_string(i + 1)
                          : i % 3 == 1
                              ? "ERROR: invalid input syntax for type bigint: \"x" +
                                    std::to_string(i) + "\" (SQLSTATE 22P02)"
                              : "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)")
        << i;
  }
  // Failures left the one connection fit for more.
  auto after = RunOn(io_, *db_, "SELECT $1::int", {"7"});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->Value(0, 0), "7");
}

TEST_P(SharedConnectionTest, EveryWriteGetsItsOwnAnswer) {
  ASSERT_TRUE(RunOn(io_, *db_, "CREATE TABLE written (n int PRIMARY KEY CHECK (n % 3 <> 2))"));
  // The one connection carries all of them: a third insert, a third fail on their own value, a
  // third break the check.
  constexpr std::string_view kInsert = "INSERT INTO written VALUES ($1) RETURNING n * 10";
  const auto answers = RunThirds({kInsert, kInsert, kInsert});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(answers[i], i % 3 == 0 ? std::to_string(i * 10)
                          : i % 3 == 1
                              ? "ERROR: invalid input syntax for type integer: \"x" +
                                    std::to_string(i) + "\" (SQLSTATE 22P02)"
                              : "ERROR: new row for relation \"written\" violates check constraint "
                                "\"written_n_check\" (SQLSTATE 23514)")
        << i;
  }
  // Only the writes that succeeded were committed: 0, 3, ..., 297.
  auto rows = RunOn(io_, *db_, "SELECT count(*), sum(n) FROM written");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->Value(0, 0), "100");
  EXPECT_EQ(rows->Value(0, 1), "14850");
}

// Resumes after `delay` on `io`, then raises `signal`; yields an empty result.
Task<Result<QueryResult>> RaiseAfter(boost::asio::io_context& io, CancellationSignal& signal,
                                     std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(io, delay);
  co_await AwaitCallback<bool>([&timer](auto resume) {
    timer.async_wait(
        [resume = std::move(resume)](const boost::system::error_code&) mutable { resume(true); });
  });
  signal.Raise();
  co_return QueryResult();
}

TEST(CancellationTest, AStatementStillWaitingLeavesTheQueueAndIsNeverSent) {
  TestDatabase test_db;
  runtime::IoThread io;
  io.Start();
  auto db = OpenWith(test_db.settings(), PoolOptions{.connections_per_thread = 1});
  ASSERT_TRUE(RunOn(io, *db, "CREATE TABLE sent (n int)"));

  // The one connection is busy for a while; the inserts queue behind it.
  CancellationSignal waiting_signal;
  CancellationSignal running_signal;
  CancellationSignal early_signal;
  early_signal.Raise();
  const auto started = std::chrono::steady_clock::now();
  auto results = RunConcurrently(
      io, 5,
      [&](int i) -> Task<Result<QueryResult>> {
        switch (i) {
          case 0:  // sent at once, cancelled while it runs: it runs to its end
            return db->Query("SELECT pg_sleep(0.3)", {});
          case 1:
            return db->Query("INSERT INTO sent VALUES (1)", {});
          case 2:  // raised before it was even queued
            return db->Query("INSERT INTO sent VALUES (2)", {});
          case 3:
            return RaiseAfter(io.context(), waiting_signal, 50ms);
          default:
            return RaiseAfter(io.context(), running_signal, 50ms);
        }
      },
      [&](int i) -> CancellationSignal* {
        CancellationSignal* signals[] = {&running_signal, &waiting_signal, &early_signal, nullptr,
                                         nullptr};
        return signals[i];
      });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(results[0]) << results[0].error().message;
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error().message, "cancelled before the statement was sent");
    EXPECT_EQ(results[i].error().kind, ErrorKind::kCancelled);
  }
  EXPECT_GE(elapsed, 300ms);
  auto rows = RunOn(io, *db, "SELECT count(*) FROM sent");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->Value(0, 0), "0");
}

// Stops a server process for as long as it lives, as a frozen server would be.
class Frozen {
 public:
  explicit Frozen(int pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~Frozen() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  int pid_;
  bool stopped_;
};

TEST(TimeLimitTest, ASilentConnectionIsDroppedAndTheNextStatementSucceeds) {
  TestDatabase test_db;
  runtime::IoThread io;
  io.Start();
  auto db =
      OpenWith(test_db.settings(), PoolOptions{.connections_per_thread = 1, .timeout = 1000ms});
  auto first = RunOn(io, *db, "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << first.error().message;
  Frozen frozen(std::stoi(std::string(first->Value(0, 0))));
  if (!frozen.stopped()) GTEST_SKIP() << "cannot stop the server process (not its owner)";

  // The first goes out on the frozen session; the second, later, finds that connection stalled
  // and waits, then gets the replacement.
  auto results = RunConcurrently(io, 2, [&db, &io](int i) -> Task<Result<QueryResult>> {
    if (i == 0) return db->Query("SELECT 1", {});
    return [](boost::asio::io_context& context,
              const Database& database) -> Task<Result<QueryResult>> {
      CancellationSignal unused;
      (void)co_await RaiseAfter(context, unused, 500ms);
      co_return co_await database.Query("SELECT 2", {});
    }(io.context(), *db);
  });
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message, "timeout: the database did not answer within 1s");
  EXPECT_EQ(results[0].error().kind, ErrorKind::kTimedOut);
  ASSERT_TRUE(results[1]) << results[1].error().message;
  EXPECT_EQ(results[1]->Value(0, 0), "2");
}

// Runs `sql` with `param`, then notes the place in which it finished.
Task<Result<QueryResult>> RunAndNote(const Database& db, std::string_view sql,
                                     std::string_view param, int& finished, int& place) {
  auto result = co_await db.Query(sql, std::span(&param, 1));
  place = ++finished;
  co_return result;
}

TEST(WriteLaneTest, AWriteWaitingOnALockedRowHoldsUpNoWritesSentAfterIt) {
  TestDatabase test_db;
  test_db.ExecSql(
      "CREATE TABLE counted (id int PRIMARY KEY, n int NOT NULL);"
      "INSERT INTO counted SELECT g, 0 FROM generate_series(1, 21) AS g");
  runtime::IoThread io;
  io.Start();
  auto db = OpenWith(test_db.settings(), PoolOptions{.connections_per_thread = 4,
                                                     .write_connections = 2,
                                                     .timeout = 10000ms,
                                                     .lock_timeout = 1000ms});
  // A connection is open before the writes come, so that the first one is sent on its own.
  ASSERT_TRUE(RunOn(io, *db, "SELECT $1::int", {"1"}));
  // Another session holds row 1 for longer than the lock time-out.
  std::thread holder([&test_db] {
    ExecSqlOn(test_db.settings(),
              "BEGIN; SELECT 1 FROM counted WHERE id = 1 FOR UPDATE; SELECT pg_sleep(2); COMMIT");
  });
  while (test_db
             .Query("SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND "
                    "datname = current_database()")
             .empty()) {
    std::this_thread::sleep_for(10ms);
  }
  // The write of row 1 goes first and waits on the lock; the others come once its connection
  // is past the stall limit, and go to the other write connection.
  constexpr std::string_view kUpdate = "UPDATE counted SET n = n + 1 WHERE id = $1 RETURNING id";
  std::vector<std::string> ids;
  for (int i = 1; i <= 21; ++i) ids.push_back(std::to_string(i));
  int finished = 0;
  std::vector<int> places(ids.size());
  auto results = RunConcurrently(io, static_cast<int>(ids.size()), [&](int i) {
    if (i == 0) return RunAndNote(*db, kUpdate, ids[i], finished, places[i]);
    return [](boost::asio::io_context& context, const Database& database, std::string_view sql,
              std::string_view id, int& done, int& place) -> Task<Result<QueryResult>> {
      CancellationSignal unused;
      (void)co_await RaiseAfter(context, unused, 200ms);
      co_return co_await RunAndNote(database, sql, id, done, place);
    }(io.context(), *db, kUpdate, ids[i], finished, places[i]);
  });
  holder.join();
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message,
            "ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)");
  EXPECT_EQ(places[0], 21);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(results[i]->Value(0, 0), ids[i]);
  }
}

}  // namespace
}  // namespace tarnwick::db
