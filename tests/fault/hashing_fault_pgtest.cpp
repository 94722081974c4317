// The password hasher's bounds seen from outside: logins whose clients have gone cost no hashes,
// and a full hashing queue answers at once with 503 and recovers. Hashes are counted by the CPU
// time of the server's hashing threads ("bcrypt-worker"), against the CPU time one hash takes
// here.
#include <crypt.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fault/fault_fixture.h"
#include "utils/crypto/bcrypt.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBusyBody = R"(too many password hashes are waiting; try again later"})";

// CPU seconds (user and system) of the threads of `pid` named `name`.
double ThreadCpuSeconds(pid_t pid, std::string_view name) {
  double ticks = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // After the name in parentheses: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values(13);
    for (std::string& value : values) fields >> value;
    ticks += std::stod(values[11]) + std::stod(values[12]);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds one cost-10 check takes on this machine.
double OneHashCpuSeconds() {
  const std::string hash = *crypto::HashPasswordNow("calibration");
  timespec start{};
  timespec end{};
  constexpr int kRounds = 4;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (int i = 0; i < kRounds; ++i) (void)crypto::CheckPasswordNow(hash, "other");
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double spent = static_cast<double>(end.tv_sec - start.tv_sec) +
                       static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  return spent / kRounds;
}

// A bcrypt hash of `password` at `cost`: the service checks any cost, and a high one makes each
// check last long enough to keep the queue full while a test looks.
std::string HashAtCost(std::string_view password, int cost) {
  const std::string setting = "$2b$" + std::to_string(cost) + "$......................";
  crypt_data scratch{};
  const char* hash = crypt_rn(std::string(password).c_str(), setting.c_str(), &scratch,
                              static_cast<int>(sizeof(scratch)));
  return hash == nullptr ? "" : hash;
}

std::string Credentials(std::string_view username, std::string_view password) {
  return R"({"username":")" + std::string(username) + R"(","password":")" + std::string(password) +
         R"("})";
}

class HashingFaultTest : public FaultTest {
 protected:
  void StartWithOneWorker(std::string_view queue_limit) {
    StartService({.environment = {{"TARNWICK_HASH_THREADS", "1"},
                                  {"TARNWICK_HASH_QUEUE_LIMIT", std::string(queue_limit)},
                                  {"TARNWICK_HASH_QUEUE_WAIT_MS", "3600000"}}});
  }
  // Accounts take ids from 100 on; the fixture's administrator has id 1 without using the
  // identity, which the accounts created over HTTP then take from 1000 on.
  void AddAccount(std::string_view username, const std::string& hash) {
    (void)db().Query(
        "INSERT INTO mst_user (id, username, password, role) "
        "VALUES ((SELECT greatest(99, max(id)) + 1 FROM mst_user), $1, $2, 'user') RETURNING id",
        {std::string(username), hash});
    (void)db().Query("SELECT setval(pg_get_serial_sequence('mst_user', 'id'), 1000)", {});
  }
  [[nodiscard]] double WorkerCpu() { return ThreadCpuSeconds(server().pid(), "bcrypt-worker"); }
  // Waits until the hashing threads have been idle for half a second (at most 60 s).
  double SettledWorkerCpu() {
    double last = WorkerCpu();
    for (int i = 0; i < 120; ++i) {
      std::this_thread::sleep_for(500ms);
      const double now = WorkerCpu();
      if (now == last) return now;
      last = now;
    }
    return last;
  }
};

TEST_F(HashingFaultTest, AbandonedLoginsComputeNoHash) {
  constexpr int kAbandoned = 300;
  StartWithOneWorker("100000");
  AddAccount("alice", *crypto::HashPasswordNow("right"));
  const double per_hash = OneHashCpuSeconds();
  const double before = WorkerCpu();

  // Each on a connection of its own, closed right after the request is sent. With one worker and
  // no refusals, hashing them all would take about kAbandoned times per_hash.
  const std::string wrong = Credentials("alice", "wrong");
  const auto sending = Clock::now();
  for (int i = 0; i < kAbandoned; ++i) {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_TRUE(client->Send(test_http::BuildRequest("POST", "/api/v1/login", {}, wrong)));
  }
  const auto sent = Clock::now();

  // Its wait is reported, not bounded: on a busy machine the abandoned logins' look-ups of the
  // account alone can take seconds under the sanitizers.
  auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()), 120s);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto login = client->Request("POST", "/api/v1/login", {}, Credentials("alice", "right"));
  const auto answered = Clock::now();
  ASSERT_TRUE(login.has_value()) << login.error().message;
  EXPECT_EQ(login->status, 200) << login->body;

  const double hashes = (SettledWorkerCpu() - before) / per_hash;
  std::cout << "abandoned logins: " << kAbandoned << " sent in "
            << std::chrono::duration<double>(sent - sending).count() << " s; hashes computed "
            << "(the real login's included): " << hashes << " (one takes " << per_hash
            << " CPU s); the real login waited "
            << std::chrono::duration<double>(answered - sent).count() << " s\n";
  // The real login, and at most a few that a worker took before their client was seen to go.
  EXPECT_LT(hashes, 10.0);
}

TEST_F(HashingFaultTest, AFullQueueAnswers503AtOnceAndRecovers) {
  StartWithOneWorker("2");
  // Each check of this account costs 16 cost-10 hashes.
  AddAccount("slow", HashAtCost("right", 14));
  AddAccount("alice", *crypto::HashPasswordNow("right"));

  // One slow check runs, two wait: the queue is full until the first ends. The first is sent
  // alone and seen running before the other two come: sent together, all three could reach the
  // queue before the worker takes one, and the third would find it full.
  std::vector<test_http::HttpClient> slow;
  auto send_slow = [this, &slow] {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()), 120s);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_TRUE(client->Send(
        test_http::BuildRequest("POST", "/api/v1/login", {}, Credentials("slow", "wrong"))));
    slow.push_back(std::move(*client));
  };
  const double before = WorkerCpu();
  send_slow();
  const auto deadline = Clock::now() + 20s;
  while (WorkerCpu() == before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  send_slow();
  send_slow();
  std::this_thread::sleep_for(300ms);

  const std::string hashable = Credentials("bob", "secret");
  const std::string too_long = Credentials("carol", std::string(73, 'p'));
  const struct {
    const char* name;
    const char* target;
    std::string body;
    int status;
    std::string_view answer;  // the whole body, or its end after the key for a 503
  } cases[] = {
      {"login", "/api/v1/login", Credentials("alice", "right"), 503, kBusyBody},
      {"register", "/api/v1/register", hashable, 503, kBusyBody},
      {"create", "/api/v1/users", hashable, 503, kBusyBody},
      // Every check that comes before the hash keeps its answer.
      {"login, unknown name", "/api/v1/login", Credentials("nobody", "x"), 401,
       R"({"error":"invalid username"})"},
      {"login, unreadable", "/api/v1/login", "{", 400, R"({"error":"Invalid request body"})"},
      {"register, too long", "/api/v1/register", too_long, 500,
       R"({"error":"failed to hash password: bcrypt: password length exceeds 72 bytes"})"},
      {"create, too long", "/api/v1/users", too_long, 500, R"({"err":"Failed to create user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Call("POST", c.target, c.body);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status == 503) {
      const std::string key = std::string_view(c.target) == "/api/v1/users" ? "err" : "error";
      EXPECT_EQ(response->body, R"({")" + key + R"(":")" + std::string(c.answer));
      EXPECT_EQ(response->Header("Retry-After"), "1");
    } else {
      EXPECT_EQ(response->body, c.answer);
      EXPECT_FALSE(response->HasHeader("Retry-After"));
    }
  }

  for (auto& client : slow) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, R"({"error":"invalid password"})");
  }
  // Drained: the same requests succeed.
  const struct {
    const char* target;
    std::string body;
    int status;
  } again[] = {{"/api/v1/login", Credentials("alice", "right"), 200},
               {"/api/v1/register", Credentials("bob", "secret"), 201},
               {"/api/v1/users", Credentials("dave", "secret"), 201}};
  for (const auto& c : again) {
    auto response = Call("POST", c.target, c.body);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.target << " " << response->body;
  }
}

}  // namespace
}  // namespace tarnwick::fault
