// A database in trouble: silent, frozen halfway, a row locked by another session, or out of
// connections. None of it may hang the server.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"
#include "fault/stall_proxy.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

// Puts the server in front of a database that does not answer, freezes, holds a row lock or runs
// out of connections, and checks that requests end with a known answer. The tests build lists of
// exchanges, have CallConcurrently send them and fill in the results, and then judge them one by
// one or as a tally of distinct answers. The proxy tests place a StallProxy between server and
// database, so the trouble can be switched on and off while both keep running. They end by waiting
// until a whole batch of requests succeeds.
constexpr std::string_view kListTarget = "/api/v1/todos";
const std::string kListPrefix = R"({"err":"failed to retrieve list of todos: )";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Only describes the requests; response and duration are filled in when CallConcurrently sends
// them.
std::vector<Exchange> Gets(std::string_view target, int count) {
  return std::vector<Exchange>(static_cast<std::size_t>(count),
                               Exchange{.method = "GET", .target = std::string(target)});
}

// "status body" of every answer, counted.
std::map<std::string, int> Tally(const std::vector<Exchange>& calls) {
  std::map<std::string, int> tally;
  for (const Exchange& call : calls) {
    // Identical answers share one key, so a batch that went uniformly has a tally of size 1. Keys
    // are sorted as text, which puts "200 ..." before "500 ..." and both before "no answer".
    ++tally[call.response ? std::to_string(call.response->status) + " " + call.response->body
                          : "no answer: " + call.response.error().message];
  }
  return tally;
}

Clock::duration Slowest(const std::vector<Exchange>& calls) {
  // Starts at zero, which is also the result for an empty list.
  Clock::duration slowest{};
  for (const Exchange& call : calls) slowest = std::max(slowest, call.took);
  return slowest;
}

// Sends `count` list requests at once until all succeed; returns how long that took, or
// nothing when they did not within `limit`.
std::optional<Clock::duration> AwaitRecovery(const FaultTest& test, int count,
                                             Clock::duration limit) {
  const Clock::time_point start = Clock::now();
  std::map<std::string, int> last;
  // The limit is looked at only between batches, so a batch begun just before it may finish later
  // and still count as recovery.
  while (Clock::now() - start < limit) {
    std::vector<Exchange> calls = Gets(kListTarget, count);
    CallConcurrently(test, calls, count);
    // One success is not enough: the whole batch must succeed together. With a count of 5, four
    // good answers and one failure lead to another try.
    if (std::ranges::all_of(calls, [](const Exchange& call) {
          return call.response && call.response->status == 200;
        })) {
      return Clock::now() - start;
    }
    // Only the latest batch is kept, so a time-out reports what the server was still answering at
    // the end, not every failure along the way.
    last = Tally(calls);
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& [answer, times] : last) ADD_FAILURE() << times << " x " << answer;
  return std::nullopt;
}

class DbTroubleTest : public FaultTest {};

TEST_F(DbTroubleTest, ASilentDatabaseFailsRequestsWithinTheTimeLimitAndTheNextOnesSucceedOnceBack) {
  StallProxy proxy(cluster().port());
  // Silenced before the service starts, so the server meets the trouble with its very first
  // connection.
  proxy.Silence(false);
  // The two limits differ so that the answers tell them apart: 1 s for a request waiting on a
  // connection, 2 s for an attempt to connect. The same numbers appear in the texts allowed below.
  StartService({.db_port = proxy.port(),
                .environment = {{"TARNWICK_DB_TIMEOUT", "1"}, {"PGCONNECT_TIMEOUT", "2"}}});

  // A request that waited on its own ends at the time-out; one that arrived while an attempt to
  // connect was under way may end with that attempt, when its connect time-out runs out first.
  const std::set<std::string> allowed = {
      "500 " + kListPrefix + R"(timeout: no database connection became free within 1s"})",
      "500 " + kListPrefix + R"(timeout: the database did not accept the connection within 2s"})"};
  std::vector<Clock::duration> slowest;
  // The second round shows that a first batch of 20 failures does not leave the server stuck or
  // change its answers.
  for (int round = 0; round < 2; ++round) {
    std::vector<Exchange> calls = Gets(kListTarget, 20);
    CallConcurrently(*this, calls, 20);
    // Checking the distinct answers covers all 20 requests, since each is counted under one of
    // them.
    for (const auto& [answer, count] : Tally(calls))
      EXPECT_TRUE(allowed.contains(answer)) << answer;
    slowest.push_back(Slowest(calls));
  }

  proxy.Forward();
  const auto recovered = AwaitRecovery(*this, 5, 20s);
  // Recovery is read in the report below, so the test cannot go on without it.
  ASSERT_TRUE(recovered) << "5 requests did not all succeed within 20 s of the database's return";
  std::cout << "silent database, TARNWICK_DB_TIMEOUT=1, PGCONNECT_TIMEOUT=2: 2 x 20 concurrent "
               "lists failed with the time-out, slowest "
            << Seconds(slowest[0]) << " s and " << Seconds(slowest[1])
            << " s; 5 concurrent lists all succeeded " << Seconds(*recovered)
            << " s after the database answered again\n";
}

TEST_F(DbTroubleTest, FrozenSessionsAreDroppedAndReplaced) {
  StallProxy proxy(cluster().port());
  StartService({.db_port = proxy.port(), .environment = {{"TARNWICK_DB_TIMEOUT", "1"}}});
  db().ExecSql("INSERT INTO mst_todos (title, description, user_id) VALUES ('one', 'd', 1)");
  // Run while the proxy still forwards, eight at a time, so that the server has live sessions to
  // lose.
  std::vector<Exchange> warm = Gets("/api/v1/todos/1", 40);
  CallConcurrently(*this, warm, 8);
  // The first key starts with 200 and, by the next check, is the only one, so all 40 lookups gave
  // the same good answer.
  ASSERT_EQ(Tally(warm).begin()->first.substr(0, 3), "200");
  ASSERT_EQ(Tally(warm).size(), 1u);

  proxy.Silence(true);
  // Twenty at once are more than the pools have connections for. Requests already on a frozen
  // session run out of time waiting for its answer, the others waiting for a connection, hence the
  // two texts accepted below.
  std::vector<Exchange> frozen = Gets("/api/v1/todos/1", 20);
  CallConcurrently(*this, frozen, 20);
  for (const Exchange& call : frozen) {
    // Has to stop the test here, because the next lines read the response.
    ASSERT_TRUE(call.response) << call.response.error().message;
    EXPECT_EQ(call.response->status, 500);
    EXPECT_TRUE(
        call.response->body ==
            R"({"err":"failed to get todo by id: timeout: the database did not answer within 1s"})" ||
        call.response->body ==
            R"({"err":"failed to get todo by id: timeout: no database connection became free within 1s"})")
        << call.response->body;
  }

  proxy.Forward();
  // Five simultaneous successes need working sessions again; the frozen ones must not be handed
  // out once more.
  const auto recovered = AwaitRecovery(*this, 5, 20s);
  ASSERT_TRUE(recovered) << "5 requests did not all succeed within 20 s";
  std::cout << "frozen sessions, TARNWICK_DB_TIMEOUT=1: 20 concurrent lookups failed with the "
               "time-out, slowest "
            << Seconds(Slowest(frozen)) << " s; 5 concurrent lists all succeeded "
            << Seconds(*recovered) << " s after new connections were answered again\n";
}

// A session of the test's own that holds a row lock until it is destroyed.
class RowLock {
 public:
  RowLock(const db::ConnectionSettings& settings, int id) {
    const std::string info = "host=" + settings.host + " port=" + settings.port +
                             " user=" + settings.user + " dbname=" + settings.dbname;
    // A failed connection attempt still yields a connection object, so the failure is reported by
    // the BEGIN that follows.
    conn_.reset(PQconnectdb(info.c_str()));
    // The row lock lasts only as long as its transaction. Without BEGIN the SELECT would commit by
    // itself and release the lock at once.
    Exec("BEGIN");
    Exec("SELECT id FROM mst_todos WHERE id = " + std::to_string(id) + " FOR UPDATE");
  }
  // Runs before the connection member is destroyed, so the session is still open to end its
  // transaction and free the row.
  ~RowLock() { Exec("ROLLBACK"); }
  // Two owners would roll back and close the same session. Declaring these also rules out moving,
  // which is why the test builds the lock in place.
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;

 private:
  void Exec(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    // BEGIN and ROLLBACK report a finished command, the SELECT reports rows; both count as
    // success.
    const bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    // The result can be cleared before the message is read because the error text is taken from
    // the connection.
    PQclear(result);
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_.get());
  }
  struct Finisher {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finisher> conn_;
};

TEST_F(DbTroubleTest, ALockedRowStallsOnlyTheRequestsForThatRow) {
  StartService({.environment = {{"TARNWICK_DB_TIMEOUT", "4"}}});  // lock time-out: 2 s
  // Makes 101 items: number 1 is the one to be locked, 2 to 101 are there to be read.
  db().ExecSql(
      "INSERT INTO mst_todos (title, description, user_id) "
      "SELECT 'item ' || n, 'd', 1 FROM generate_series(1, 101) AS n");
  auto lookups = [] {
    std::vector<Exchange> calls;
    for (int i = 0; i < 1000; ++i) {
      // Cycles through ids 2 to 101: i = 0 gives 2, i = 99 gives 101 and i = 100 gives 2 again.
      // Item 1 is never read, so no lookup touches the locked row.
      calls.push_back({.method = "GET", .target = "/api/v1/todos/" + std::to_string(2 + i % 100)});
    }
    return calls;
  };
  // The same reads without a lock give the latencies that the later ones are reported against.
  std::vector<Exchange> unlocked = lookups();
  CallConcurrently(*this, unlocked, 10);
  // Held in an optional so that the lock can be released before the test ends.
  std::optional<RowLock> lock(std::in_place, db().settings(), 1);

  // Nine writers are one more than two pools of four can give a connection each, so a write may
  // also have to queue.
  std::vector<Exchange> puts(9, Exchange{.method = "PUT",
                                         .target = "/api/v1/todos/1",
                                         .body = R"({"title":"x","user_id":"1"})"});
  // Sent from a thread of its own because the call returns only when the writes are over, and the
  // reads must run meanwhile. Until the join, `puts` belongs to that thread.
  std::thread writers([this, &puts] { CallConcurrently(*this, puts, 9); });
  std::this_thread::sleep_for(200ms);  // the writes are waiting on the lock by now
  std::vector<Exchange> gets = lookups();
  CallConcurrently(*this, gets, 10);
  // Joined before the first assertion that can leave the test, since destroying a running thread
  // would end the process.
  writers.join();

  for (std::size_t i = 0; i < gets.size(); ++i) {
    ASSERT_TRUE(gets[i].response) << gets[i].response.error().message;
    EXPECT_EQ(gets[i].response->status, 200) << gets[i].response->body;
    // The index still matches the request, so the expected id is worked out as it was when the
    // lookup was made: gets[100] must return item 2.
    EXPECT_TRUE(gets[i].response->body.starts_with(R"({"id":")" + std::to_string(2 + i % 100) +
                                                   R"(","title":"item )"))
        << gets[i].response->body;
  }
  const std::string lock_timeout =
      "{\"err\":\"failed to update todo: ERROR: canceling statement due to lock timeout "
      "(SQLSTATE 55P03)\"}";
  // Writes that waited for a connection of their own first may run out of time before their
  // own lock time-out ends them.
  const std::string queue_timeout =
      R"({"err":"failed to update todo: timeout: no database connection became free within 4s"})";
  const std::string answer_timeout =
      R"({"err":"failed to update todo: timeout: the database did not answer within 4s"})";
  for (const Exchange& put : puts) {
    ASSERT_TRUE(put.response) << put.response.error().message;
    EXPECT_EQ(put.response->status, 500);
    EXPECT_TRUE(put.response->body == lock_timeout || put.response->body == queue_timeout ||
                put.response->body == answer_timeout)
        << put.response->body;
  }
  // Rolls the other session back first; otherwise this last write would wait on the lock like the
  // nine before it.
  lock.reset();
  auto after = Call("PUT", "/api/v1/todos/1", R"({"title":"free","user_id":"1"})");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200) << after->body;
  std::cout << "row lock held by another session, TARNWICK_DB_TIMEOUT=4: 9 PUTs of that row "
               "failed, slowest "
            << Seconds(Slowest(puts)) << " s; 1000 GETs of other items before the lock: p50 "
            << QuantileMs(unlocked, 0.5) << " ms, p99 " << QuantileMs(unlocked, 0.99)
            << " ms; while the PUTs waited: p50 " << QuantileMs(gets, 0.5) << " ms, p99 "
            << QuantileMs(gets, 0.99) << " ms, max "
            << std::chrono::duration<double, std::milli>(Slowest(gets)).count() << " ms\n";
}

class TooManyClientsTest : public FaultTest {
 protected:
  // Fewer connections than the two pools of four want.
  TooManyClientsTest() {
    // Set in the constructor, which GoogleTest runs before SetUp. With no slots reserved for
    // superusers, all six connections are open to ordinary sessions, still short of the eight the
    // pools would take.
    cluster_options_ = "-c max_connections=6 -c superuser_reserved_connections=0";
  }
};

TEST_F(TooManyClientsTest, RequestsWaitForOpenConnectionsInsteadOfFailing) {
  StartService();
  db().ExecSql("INSERT INTO mst_todos (title, description, user_id) VALUES ('one', 'd', 1)");
  // Sent 40 at a time, so far more requests are waiting than there can be connections.
  std::vector<Exchange> calls = Gets("/api/v1/todos/1", 200);
  CallConcurrently(*this, calls, 40);
  std::map<std::string, int> tally = Tally(calls);
  int ok = 0;
  for (const auto& [answer, count] : tally) {
    // Any answer that is not a 200 for item 1 is left out of the sum, which then falls short of
    // 200.
    if (answer.starts_with(R"(200 {"id":"1")")) ok += count;
  }
  // The last key sorts highest, so if any request failed with a 500 or got no answer, the message
  // shows such a failure and not a success.
  EXPECT_EQ(ok, 200) << tally.rbegin()->first;
  std::cout << "max_connections=6 under two pools of 4: " << ok << " of 200 concurrent reads "
            << "succeeded\n";
}

}  // namespace
}  // namespace tarnwick::fault
