/*
 * Runs a real server process against a private database cluster and sends it requests, singly or
 * in concurrent batches. SetUp builds the cluster and database, StartService writes the server's
 * configuration and launches it on a free port, and TearDown takes everything down in reverse.
 * Requests go through CallOn, which needs the port that StartService stored and the token made in
 * SetUp. The free functions judge error bodies, raise the descriptor limit and time batches.
 */
#include "fault/fault_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "e2e/service_fixture.h"

namespace tarnwick::fault {

void FaultTest::SetUp() {
  admin_token_ = e2e::TokenFor("1", "admin");
  if (!with_cluster_) return;
  cluster_ = std::make_unique<test_support::PrivateCluster>(cluster_options_);
  // The database lives on the cluster just created, so the cluster must exist first and outlive
  // it.
  database_ = std::make_unique<test_support::TestDatabase>(cluster_->settings(), "");
  database_->ApplyMigrations();
  database_->ExecSql(
      "INSERT INTO mst_user (id, username, password, role) VALUES (1, 'root', 'x', 'admin')");
}

void FaultTest::TearDown() {
  // A failure may be the server's own (a crash, a sanitizer's report): its last words go with it.
  if (server_ && HasFailure()) {
    std::string err = server_->Stderr();
    constexpr std::size_t kShown = 8000;
    // Keeps the tail: of 20000 bytes the first 12000 are dropped.
    if (err.size() > kShown) err.erase(0, err.size() - kShown);
    std::fprintf(stderr, "--- the server's standard error (its end) ---\n%s\n", err.c_str());
  }
  // The server goes first, while its directory and database still exist. The pointer is null when
  // a test never got as far as starting one.
  if (server_) server_->Kill();
  server_.reset();
  workdir_.reset();
  database_.reset();
  cluster_.reset();
}

void FaultTest::StartService(const ServiceOptions& options) {
  const char* binary = std::getenv("TARNWICK_BINARY");  // NOLINT(concurrency-mt-unsafe)
  if (binary == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
  auto port = test::FreePort();
  if (!port) throw std::runtime_error(port.error().message);
  port_ = *port;
  const db::ConnectionSettings& settings =
      options.database ? *options.database : database_->settings();
  workdir_ = std::make_unique<test::ScopedTempDir>();
  // The file lands in the directory the child is started in. A positive db_port replaces only the
  // port; host, name and user still come from the settings.
  workdir_->WriteFile(".env",
                      "DB_HOST=" + settings.host + "\nDB_PORT=" +
                          (options.db_port > 0 ? std::to_string(options.db_port) : settings.port) +
                          "\nDB_NAME=" + settings.dbname + "\nDB_USER=" + settings.user +
                          "\nDB_PASSWORD=unused\nAPI_PORT=" + std::to_string(port_) +
                          "\nJWT_SIGNATURE_KEY=" + std::string(e2e::kSigningKey) + "\n");
  test::Environment env = test::BaseEnvironment();
  env["TARNWICK_MODE"] = "release";
  env["TARNWICK_IO_THREADS"] = std::to_string(options.io_threads);
  if (options.pool_size > 0) env["TARNWICK_DB_POOL_SIZE"] = std::to_string(options.pool_size);
  // Applied last, so a test's own entries override the values set above.
  for (const auto& [name, value] : options.environment) env[name] = value;
  auto child = test::ChildProcess::Start(test::ProcessOptions{
      .binary = binary, .args = {}, .working_dir = workdir_->path(), .environment = env});
  if (!child) throw std::runtime_error(child.error().message);
  // Stored before the wait, so that a start that times out still leaves its stderr readable and a
  // process for TearDown to kill.
  server_ = std::make_unique<test::ChildProcess>(std::move(*child));
  if (!server_->WaitForPort(port_, std::chrono::seconds(20))) {
    throw std::runtime_error("the server did not open its port; stderr: " + server_->Stderr());
  }
}

Result<HttpResponse> FaultTest::Call(std::string_view method, std::string_view target,
                                     std::string_view body) const {
  std::optional<test_http::HttpClient> client;
  return CallOn(client, method, target, body);
}

Result<HttpResponse> FaultTest::CallOn(std::optional<test_http::HttpClient>& client,
                                       std::string_view method, std::string_view target,
                                       std::string_view body) const {
  if (!client) {
    auto connected = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port_));
    if (!connected) return std::unexpected(connected.error());
    client.emplace(std::move(*connected));
  }
  auto response =
      client->Request(method, target, {{"Authorization", "Bearer " + admin_token_}}, body);
  // Only a missing answer drops the connection; a 503 is still a response and keeps it. The next
  // call on this client then reconnects.
  if (!response) client.reset();
  return response;
}

int FaultTest::ServerConnections() const {
  // The filter on application_name leaves out the test helpers' own connections, this query's
  // among them.
  auto rows = db().Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND backend_type = 'client backend' AND application_name <> 'tarnwick_test_support'");
  return std::stoi(*rows.at(0).at(0));
}

bool IsStoreFailure(std::string_view body, std::string_view prefix) {
  std::string start = R"({"err":")" + std::string(prefix) + ": ";
  return body.starts_with(start) && body.ends_with(R"("})") && body.size() > start.size() + 2;
}

std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    // With a soft limit of 1024, a hard one of 4096 and 10000 wanted, this sets 4096. The limit is
    // then read again, so the result is right even if the change was refused.
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tarnwick::fault

namespace tarnwick::fault {

void CallConcurrently(const FaultTest& test, std::vector<Exchange>& calls, int clients) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&test, &calls, &next] {
      std::optional<test_http::HttpClient> client;
      // The shared counter hands each index to one thread, so no two write the same element; the
      // vector must not be resized meanwhile.
      for (std::size_t i = next++; i < calls.size(); i = next++) {
        Exchange& call = calls[i];
        // The time includes connecting, on a thread's first call and after a failure.
        const Clock::time_point start = Clock::now();
        call.response = test.CallOn(client, call.method, call.target, call.body);
        call.took = Clock::now() - start;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

double QuantileMs(const std::vector<Exchange>& calls, double fraction) {
  if (calls.empty()) return 0;
  std::vector<Clock::duration> times;
  for (const Exchange& call : calls) times.push_back(call.took);
  std::sort(times.begin(), times.end());
  // Rounds to the nearest rank: for 200 calls and 0.99, 197.01 + 0.5 truncates to index 197. The
  // fraction must lie between 0 and 1 to stay in range.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1) + 0.5);
  return std::chrono::duration<double, std::milli>(times[at]).count();
}

}  // namespace tarnwick::fault
