#pragma once

// The real server binary against a PostgreSQL cluster of each test's own, so that tests can stop,
// restart and starve the database, or kill the server, without disturbing anyone else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/http/http_client.h"
#include "support/pg/private_cluster.h"
#include "support/pg/test_database.h"
#include "support/process/process.h"

namespace tarnwick::fault {

using test_http::HeaderList;
using test_http::HttpResponse;
using Clock = std::chrono::steady_clock;

struct ServiceOptions {
  int pool_size = 0;  // TARNWICK_DB_POOL_SIZE; 0 leaves the default
  int io_threads = 2;
  int db_port = 0;  // where the service finds its database; 0: the cluster
  // Where the service connects instead (host and port lists allowed); unset: the test's database.
  std::optional<db::ConnectionSettings> database = {};
  std::map<std::string, std::string> environment = {};  // added to the service's environment
};

class FaultTest : public ::testing::Test {
 public:
  // Requests as the administrator. One request on its own connection; fails (rather than
  // throws) when no answer comes within the client's timeout.
  [[nodiscard]] Result<HttpResponse> Call(std::string_view method, std::string_view target,
                                          std::string_view body = {}) const;
  // The same on `client`, which is connected first when empty and dropped after a failure.
  // Safe to call from several threads, each with its own client.
  [[nodiscard]] Result<HttpResponse> CallOn(std::optional<test_http::HttpClient>& client,
                                            std::string_view method, std::string_view target,
                                            std::string_view body = {}) const;

 protected:
  // A fresh cluster, a database on it with the schema, and one administrator, id 1.
  void SetUp() override;
  void TearDown() override;

  void StartService(const ServiceOptions& options = {});

  // Options for the cluster's server, set by a test's constructor before SetUp.
  std::string cluster_options_;
  // False (set by a test's constructor) for tests that bring servers of their own: SetUp then
  // makes no cluster, and StartService needs ServiceOptions::database.
  bool with_cluster_ = true;

  // Connections that the server under test holds on the cluster.
  [[nodiscard]] int ServerConnections() const;

  test_support::PrivateCluster& cluster() { return *cluster_; }
  // The service's database on the cluster; its helpers connect afresh for every call.
  [[nodiscard]] const test_support::TestDatabase& db() const { return *database_; }
  test::ChildProcess& server() { return *server_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& admin_token() const { return admin_token_; }

 private:
  std::unique_ptr<test_support::PrivateCluster> cluster_;
  std::unique_ptr<test_support::TestDatabase> database_;
  std::unique_ptr<test::ScopedTempDir> workdir_;
  std::unique_ptr<test::ChildProcess> server_;
  int port_ = 0;
  std::string admin_token_;
};

// Whether `body` is the todo endpoints' failure answer for `prefix` ("failed to create todo"):
// {"err":"<prefix>: <cause>"} with a non-empty cause.
[[nodiscard]] bool IsStoreFailure(std::string_view body, std::string_view prefix);

// Raises the soft limit on open descriptors to `wanted` (or the hard limit when that is lower);
// children started afterwards inherit it. Returns the limit now in force.
[[nodiscard]] std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted);

}  // namespace tarnwick::fault

namespace tarnwick::fault {

// One request of a batch and what came of it.
struct Exchange {
  std::string method = {};
  std::string target = {};
  std::string body = {};
  Result<HttpResponse> response = std::unexpected(NewError("not sent"));
  Clock::duration took{};
};

// Sends every call, `clients` at a time, each client on a kept-alive connection of its own;
// returns when all have been answered (or failed).
void CallConcurrently(const FaultTest& test, std::vector<Exchange>& calls, int clients);

// The `fraction` quantile (0.99 for p99) of the calls' times, in milliseconds.
[[nodiscard]] double QuantileMs(const std::vector<Exchange>& calls, double fraction);

}  // namespace tarnwick::fault
