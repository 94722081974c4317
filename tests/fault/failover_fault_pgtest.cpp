// The writable server moves, goes away or stalls under the running binary: a standby promoted
// while the old primary becomes its standby, a primary switched to read-only, a silent first host
// of a list, an outage that the pool must not storm; and the pool's budget and idle closing.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "fault/fault_fixture.h"
#include "fault/replica_pair.h"
#include "fault/stall_proxy.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCreateBody = R"({"title":"moved","description":"d","user_id":"1"})";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One answer (or failure) of a request, with when it was sent and answered.
struct Answer {
  Clock::time_point sent;
  Clock::time_point done;
  int status = 0;  // 0: no answer
  std::string body;
};

// Clients that repeat one request until stopped, recording every answer.
class Repeater {
 public:
  Repeater(const FaultTest& test, int clients, std::string method, std::string target,
           std::string body = {})
      : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, &test] { Run(test); });
  }
  ~Repeater() { Stop(); }
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::vector<Answer> Take() {
    Stop();
    std::lock_guard lock(mutex_);
    return std::move(answers_);
  }
  // When the first success sent at or after `since` was answered, if one was yet.
  std::optional<Clock::time_point> FirstSuccessSince(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> first;
    for (const Answer& a : answers_) {
      if (a.sent >= since && a.status >= 200 && a.status < 300 && (!first || a.done < *first)) {
        first = a.done;
      }
    }
    return first;
  }

 private:
  void Run(const FaultTest& test) {
    std::optional<test_http::HttpClient> client;
    while (!stop_) {
      Answer answer{.sent = Clock::now(), .done = {}, .status = 0, .body = {}};
      auto response = test.CallOn(client, method_, target_, body_);
      answer.done = Clock::now();
      if (response) {
        answer.status = response->status;
        answer.body = response->body;
      } else {
        std::this_thread::sleep_for(5ms);  // no answer at all: do not spin on connects
      }
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
  }

  const std::string method_, target_, body_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

// Waits until `ready` holds, polling; false when `limit` ran out first.
template <class Ready>
bool WaitFor(Ready ready, Clock::duration limit) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// The service's own sessions on a server (not ours, nor the standby's WAL sender).
int ServiceSessions(const db::ConnectionSettings& server) {
  const auto rows = test_support::QueryOn(
      server,
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
      "AND pid <> pg_backend_pid() AND application_name = ''");
  return std::stoi(*rows.at(0).at(0));
}

class FailoverTest : public FaultTest {
 protected:
  FailoverTest() { with_cluster_ = false; }

  void SetUp() override {
    FaultTest::SetUp();
    pair_ = std::make_unique<ReplicaPair>();
    const Status migrated = db::ApplyMigrations(pair_->settings(0), db::EmbeddedMigrations(), 10s,
                                                [](std::string_view) {});
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
    test_support::ExecSqlOn(
        pair_->settings(0),
        "INSERT INTO mst_user (id, username, password, role) VALUES (1, 'root', 'x', 'admin')");
    pair_->WaitCaughtUp(1, 0);
  }

  void TearDown() override {
    FaultTest::TearDown();
    pair_.reset();
  }

  // Both servers as one list, node 0 first.
  [[nodiscard]] db::ConnectionSettings BothNodes() const {
    db::ConnectionSettings both = pair_->settings(0);
    both.host = "127.0.0.1,127.0.0.1";
    both.port = std::to_string(pair_->port(0)) + "," + std::to_string(pair_->port(1));
    return both;
  }

  // Starts the service on `database` with the operators' listener and short limits.
  void Start(const db::ConnectionSettings& database,
             std::map<std::string, std::string> extra = {}) {
    auto port = test::FreePort();
    ASSERT_TRUE(port.has_value());
    operators_port_ = *port;
    extra["TARNWICK_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(operators_port_);
    extra.emplace("TARNWICK_READY_TIMEOUT", "0.5");
    extra.emplace("TARNWICK_DB_TIMEOUT", "2");
    StartService({.pool_size = 4, .io_threads = 2, .database = database, .environment = extra});
    ASSERT_TRUE(server().WaitForPort(operators_port_, 5s)) << server().Stderr();
  }

  Result<HttpResponse> Operators(std::string_view target) const {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(operators_port_));
    if (!client) return std::unexpected(client.error());
    return client->Request("GET", target);
  }

  // The value of an unlabelled counter, or of one series written exactly as `series`.
  double Metric(const std::string& series) const {
    auto scrape = Operators("/metrics");
    if (!scrape) return -1;
    const std::string start = series + " ";
    for (std::size_t at = scrape->body.find(start); at != std::string::npos;
         at = scrape->body.find(start, at + 1)) {
      if (at == 0 || scrape->body[at - 1] == '\n') {
        return std::stod(scrape->body.substr(at + start.size()));
      }
    }
    return 0;
  }

  std::unique_ptr<ReplicaPair> pair_;
  int operators_port_ = 0;
};

// A switchover: the primary stops (its sessions end), the standby is promoted, the old primary
// comes back as a standby of the new one. Writes resume on the new primary by themselves, no
// acknowledged write is lost, and /readyz says 503 while no server takes writes.
TEST_F(FailoverTest, WritesFollowAPromotedStandbyAndReadinessFollowsThem) {
  Start(BothNodes());
  // Readiness, polled alongside the writers: (sent, answered, status).
  std::atomic<bool> stop_probe{false};
  std::mutex probes_mutex;
  std::vector<Answer> probes;
  std::thread prober([&] {
    while (!stop_probe) {
      Answer answer{.sent = Clock::now(), .done = {}, .status = 0, .body = {}};
      auto ready = Operators("/readyz");
      answer.done = Clock::now();
      if (ready) {
        answer.status = ready->status;
        answer.body = ready->body;
      }
      {
        std::lock_guard lock(probes_mutex);
        probes.push_back(std::move(answer));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  Repeater writers(*this, 8, "POST", "/api/v1/todos", std::string(kCreateBody));
  std::this_thread::sleep_for(700ms);

  pair_->Stop(0);
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(700ms);
  const Clock::time_point promoting = Clock::now();
  pair_->Promote(1);
  const Clock::time_point promoted = Clock::now();
  pair_->StartAsStandbyOf(0, 1);
  const bool resumed =
      WaitFor([&] { return writers.FirstSuccessSince(promoted).has_value(); }, 10s);
  std::this_thread::sleep_for(1500ms);
  const Clock::time_point end_checked = Clock::now();
  std::this_thread::sleep_for(300ms);
  std::vector<Answer> answers = writers.Take();
  stop_probe = true;
  prober.join();

  ASSERT_TRUE(resumed) << "no write succeeded within 10 s of the promotion";
  std::optional<Clock::time_point> first_after;
  std::set<std::string> acknowledged;
  std::map<int, int> statuses;
  for (const Answer& a : answers) {
    ++statuses[a.status];
    if (a.status == 201) {
      acknowledged.insert(a.body);
      if (a.done >= promoted && (!first_after || a.done < *first_after)) first_after = a.done;
    }
    // Once the new primary has taken writes for a while, every write succeeds again.
    if (a.sent >= end_checked - 1s && a.done <= end_checked) {
      EXPECT_EQ(a.status, 201) << a.body;
    }
    // A failed write has the store's text, as before.
    if (a.status == 500) {
      EXPECT_TRUE(IsStoreFailure(a.body, "failed to create todo")) << a.body;
    }
  }
  ASSERT_TRUE(first_after.has_value());
  const double without_writes = Seconds(*first_after - promoted);
  std::printf(
      "writes resumed %.3f s after the promotion (%.3f s after pg_ctl promote began); "
      "answers by status:",
      without_writes, Seconds(*first_after - promoting));
  for (const auto& [status, count] : statuses) std::printf(" %d: %d", status, count);
  std::printf("\n");
  EXPECT_LT(without_writes, 2.0);

  // Every acknowledged create is on the new primary.
  const auto rows = test_support::QueryOn(pair_->settings(1), "SELECT count(*) FROM mst_todos");
  EXPECT_GE(std::stoul(*rows.at(0).at(0)), acknowledged.size());

  bool said_not_ready = false;
  bool ready_at_end = false;
  for (const Answer& probe : probes) {
    // Between the stop and the promotion no server takes writes: never "ready" then.
    if (probe.sent > stopped && probe.done < promoting) {
      EXPECT_NE(probe.status, 200) << "ready while no server took writes";
      said_not_ready = said_not_ready || probe.status == 503;
    }
    if (probe.sent > end_checked - 500ms) ready_at_end = probe.status == 200;
  }
  EXPECT_TRUE(said_not_ready);
  EXPECT_TRUE(ready_at_end);
}

// A primary switched to read-only keeps its sessions: the pool leaves them by itself, and the
// next host of the list, writable, takes the writes. Readiness reports the read-only server while
// the probe is on it.
TEST_F(FailoverTest, APrimaryTurnedReadOnlyIsLeftForTheNextHost) {
  // Two writable servers; node 0 is first in the list, so the service starts on it.
  pair_->Promote(1);
  Start(BothNodes());
  Repeater writers(*this, 6, "POST", "/api/v1/todos", std::string(kCreateBody));
  ASSERT_TRUE(
      WaitFor([&] { return writers.FirstSuccessSince(Clock::now() - 1s).has_value(); }, 5s));
  ASSERT_GT(ServiceSessions(pair_->settings(0)), 0);

  test_support::ExecSqlOn(pair_->settings(0),
                          "ALTER SYSTEM SET default_transaction_read_only = on");
  test_support::ExecSqlOn(pair_->settings(0), "SELECT pg_reload_conf()");
  const Clock::time_point switched = Clock::now();
  // Writes land on node 1 from now on, without any session of node 0 having been ended.
  const auto on_node1 = [&] {
    const auto rows = test_support::QueryOn(pair_->settings(1), "SELECT count(*) FROM mst_todos");
    return std::stoi(*rows.at(0).at(0));
  };
  ASSERT_TRUE(WaitFor([&] { return on_node1() > 0; }, 5s)) << "no write reached node 1";
  const double moved = Seconds(Clock::now() - switched);
  std::this_thread::sleep_for(500ms);
  std::vector<Answer> answers = writers.Take();
  std::printf("writes reached the next host %.3f s after the switch to read-only\n", moved);
  EXPECT_LT(moved, 2.0);

  std::size_t read_only_failures = 0;
  for (const Answer& a : answers) {
    if (a.status == 500) {
      // The failed statement's own text reaches the client; it was not sent again.
      EXPECT_TRUE(IsStoreFailure(a.body, "failed to create todo")) << a.body;
      if (a.body.find("SQLSTATE 25006") != std::string::npos) ++read_only_failures;
    }
    if (a.sent > switched + 1s) {
      EXPECT_EQ(a.status, 201) << a.body;
    }
  }
  // At most what was in flight on the pooled connections when the server turned read-only.
  EXPECT_LE(read_only_failures, 2U * 4U * 8U);
  EXPECT_TRUE(WaitFor([&] { return ServiceSessions(pair_->settings(0)) == 0; }, 3s))
      << "sessions on the read-only server were kept";
  EXPECT_TRUE(WaitFor([&] { return Metric("tarnwick_db_read_only_closes_total") >= 1; }, 3s));
  auto ready = Operators("/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << ready->body;
}

// Readiness asks for a server that takes writes: one that only reads is "not ready", with the
// reason in the body.
TEST_F(FailoverTest, ReadinessRefusesAServerThatTakesNoWrites) {
  // A client that accepts any server, so that the service stays on the standby.
  Start(pair_->settings(1), {{"PGTARGETSESSIONATTRS", "any"}});
  auto ready = Operators("/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "database: the server is read-only\n");
  auto read = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, 200) << "reads on a standby still work when the client asks for any";
}

// The first host of a list accepts connections and never answers: it costs its own connect
// limit, and then the next host serves.
TEST_F(FailoverTest, ASilentFirstHostCostsOnlyItsConnectLimit) {
  StallProxy silent(pair_->port(0));
  silent.Silence(false);
  db::ConnectionSettings list = pair_->settings(0);
  list.host = "127.0.0.1,127.0.0.1";
  list.port = std::to_string(silent.port()) + "," + std::to_string(pair_->port(0));
  Start(list, {{"PGCONNECT_TIMEOUT", "2"}, {"TARNWICK_DB_TIMEOUT", "6"}});
  const Clock::time_point sent = Clock::now();
  auto response = Call("GET", "/api/v1/todos");
  const double took = Seconds(Clock::now() - sent);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200) << response->body;
  std::printf("first request through a silent first host: %.3f s (connect limit 2 s)\n", took);
  EXPECT_LT(took, 3.0);
  EXPECT_GE(silent.accepted(), 1);
}

// While the database is away, the instance tries a few times a second however many requests
// wait, they fail at once with the connection's error, and service is back soon after the
// database accepts again.
TEST_F(FailoverTest, AnOutageIsProbedWithBackoffNotStormed) {
  StallProxy proxy(pair_->port(0));  // forwards; with nothing behind it, closes at once
  db::ConnectionSettings through = pair_->settings(0);
  through.port = std::to_string(proxy.port());
  Start(through, {{"TARNWICK_DB_BACKOFF_MAX", "0.5"}});
  auto warm = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(warm.has_value() && warm->status == 200);

  pair_->Stop(0);
  Repeater readers(*this, 16, "GET", "/api/v1/todos");
  std::this_thread::sleep_for(500ms);  // the pooled connections notice and end
  const int accepted_before = proxy.accepted();
  const Clock::time_point from = Clock::now();
  std::this_thread::sleep_for(3s);
  const int attempts = proxy.accepted() - accepted_before;
  const double per_second = attempts / Seconds(Clock::now() - from);
  pair_->Start(0);
  const Clock::time_point accepting = Clock::now();
  const bool back = WaitFor([&] { return readers.FirstSuccessSince(accepting).has_value(); }, 10s);
  const std::optional<Clock::time_point> first = readers.FirstSuccessSince(accepting);
  std::vector<Answer> answers = readers.Take();

  std::size_t failed = 0;
  Clock::duration slowest_failure{};
  for (const Answer& a : answers) {
    if (a.status != 500) continue;
    ++failed;
    EXPECT_TRUE(IsStoreFailure(a.body, "failed to fetch todos") ||
                a.body.find("\"err\"") != std::string::npos)
        << a.body;
    if (a.sent > from) slowest_failure = std::max(slowest_failure, a.done - a.sent);
  }
  ASSERT_TRUE(back) << "no success within 10 s of the database accepting again";
  std::printf(
      "outage: %d connection attempts in 3 s (%.1f/s) for %zu failed requests, slowest "
      "failure %.3f s; back %.3f s after the database accepted\n",
      attempts, per_second, failed, Seconds(slowest_failure), Seconds(*first - accepting));
  EXPECT_GT(failed, 100U);
  EXPECT_LE(per_second, 8.0);
  EXPECT_LT(Seconds(slowest_failure), 0.5) << "requests waited instead of failing at once";
  EXPECT_LT(Seconds(*first - accepting), 1.5);
  EXPECT_GT(Metric("tarnwick_db_connection_attempts_total{outcome=\"failed\"}"), 0);
}

// Connections beyond the floor close once idle; the instance's cap holds under a load that would
// take every thread's whole pool.
TEST_F(FailoverTest, IdleConnectionsCloseAndTheInstanceCapHolds) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    int most_under_load;  // connections allowed while the load runs
    int most_when_idle;   // connections left after it
  };
  // Two io threads with pools of 4; whole-table reads each take a connection of their own.
  const std::vector<Case> cases = {
      {"idle timeout, no cap", {{"TARNWICK_DB_IDLE_TIMEOUT", "0.3"}}, 2 * 4 + 1, 2 + 1},
      {"cap of 3", {{"TARNWICK_DB_MAX_CONNECTIONS", "3"}, {"TARNWICK_DB_IDLE_TIMEOUT", "0"}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(pair_->settings(0), c.environment);
    int most = 0;
    {
      Repeater readers(*this, 32, "GET", "/api/v1/todos");
      for (const auto until = Clock::now() + 2s; Clock::now() < until;
           std::this_thread::sleep_for(25ms)) {
        most = std::max(most, ServiceSessions(pair_->settings(0)));
      }
      for (const Answer& a : readers.Take()) EXPECT_EQ(a.status, 200) << a.body;
    }
    std::printf("%s: at most %d connections under load\n", c.name, most);
    EXPECT_LE(most, c.most_under_load);
    EXPECT_GE(most, 2);
    // The pool's timer runs at the latest at a statement's deadline (2 s) and then every idle
    // time-out.
    EXPECT_TRUE(
        WaitFor([&] { return ServiceSessions(pair_->settings(0)) <= c.most_when_idle; }, 5s))
        << ServiceSessions(pair_->settings(0)) << " connections left";
    server().Kill();
  }
}

// Every connection busy and a statement waiting past the bound: not ready, until it moves.
TEST_F(FailoverTest, ReadinessSaysSoWhenStatementsWaitForABusyPool) {
  Start(pair_->settings(0), {{"TARNWICK_READY_MAX_WAIT", "0.2"},
                             {"TARNWICK_DB_TIMEOUT", "8"},
                             {"TARNWICK_DB_LOCK_TIMEOUT", "6"},
                             {"TARNWICK_DB_POOL_SIZE", "1"},
                             {"TARNWICK_IO_THREADS", "1"}});
  auto created = Call("POST", "/api/v1/todos", kCreateBody);
  ASSERT_TRUE(created.has_value() && created->status == 201);
  // A session of ours holds the row, so the service's update waits on its only connection.
  const db::ConnectionSettings server0 = pair_->settings(0);
  const std::string conninfo =
      "host=127.0.0.1 port=" + server0.port + " user=postgres dbname=postgres";
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(conninfo.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(), "BEGIN; SELECT id FROM mst_todos FOR UPDATE"));
  std::thread update([this] {
    (void)Call("PUT", "/api/v1/todos/1", R"({"title":"t","description":"d","user_id":"1"})");
  });
  // The lookup comes once the update waits on the row, so that it finds the connection busy.
  const bool waiting_on_lock = WaitFor(
      [&] {
        const auto rows = test_support::QueryOn(
            server0, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
        return *rows.at(0).at(0) != "0";
      },
      5s);
  std::thread lookup([this] { (void)Call("GET", "/api/v1/todos/1"); });
  const bool busy = WaitFor(
      [&] {
        auto ready = Operators("/readyz");
        return ready && ready->status == 503 &&
               ready->body ==
                   "database: every connection is busy: statements have waited over "
                   "0.2s\n";
      },
      3s);
  PQclear(PQexec(holder.get(), "COMMIT"));
  update.join();
  lookup.join();
  ASSERT_TRUE(waiting_on_lock);
  EXPECT_TRUE(busy);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto ready = Operators("/readyz");
        return ready && ready->status == 200 && ready->body == "ready\n";
      },
      3s));
}

}  // namespace
}  // namespace tarnwick::fault
