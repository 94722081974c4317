// The server binary at its edges: stopped by a signal under load, slow clients under short time
// limits, and clients that leave before their answer.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

class EdgesFaultTest : public FaultTest {
 protected:
  // Waits until the port refuses connections; false after `bound`.
  bool WaitForPortClosed(std::chrono::milliseconds bound) {
    for (auto give_up = Clock::now() + bound; Clock::now() < give_up;) {
      if (!test::PortAccepts(port())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test_http::HttpClient Connect() {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
  }

  void Signal(int signal) { ASSERT_EQ(::kill(server().pid(), signal), 0); }
};

// Every create is answered or never started: a request in flight when the signal comes gets its
// answer (with "Connection: close"), one that comes later finds the port closed or its
// connection closed before the server read it. So every row has its 201, and the process ends
// by the signal.
TEST_F(EdgesFaultTest, SigtermUnderCreatesAnswersEveryRequestItStarted) {
  StartService();
  std::mutex mutex;
  std::set<std::string> created;  // titles with a 201
  std::set<std::string> unanswered;
  std::atomic<int> creates{0};
  std::atomic<int> closing_answers{0};
  std::atomic<bool> signalled{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::optional<test_http::HttpClient> client;
      // After the signal each client goes on until the server no longer takes its requests.
      int failures_after_signal = 0;
      for (int n = 0; failures_after_signal < 3; ++n) {
        std::string title = "t-" + std::to_string(c) + "-" + std::to_string(n);
        std::string body = R"({"title":")" + title + R"(","description":"d","user_id":"1"})";
        bool after = signalled;
        auto response = CallOn(client, "POST", "/api/v1/todos", body);
        std::lock_guard lock(mutex);
        if (response && response->status == 201) {
          created.insert(title);
          ++creates;
          if (response->Header("Connection") == "close") {
            ++closing_answers;
            client.reset();
          }
        } else {
          unanswered.insert(title);
          if (after) ++failures_after_signal;
          if (after) std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  for (auto give_up = Clock::now() + 20s; creates < 200 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  Signal(SIGTERM);
  signalled = true;
  EXPECT_TRUE(WaitForPortClosed(1s)) << "the port still accepts";
  test::ExitStatus exit = server().WaitForExit(15s);
  for (auto& thread : clients) thread.join();

  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.signal, std::optional<int>(SIGTERM)) << server().Stderr();
  const test_support::SqlRows rows = db().Query("SELECT title FROM mst_todos");
  std::set<std::string> stored;
  for (const auto& row : rows) stored.insert(*row.at(0));
  std::vector<std::string> without_answer;
  for (const auto& title : stored) {
    if (!created.contains(title)) without_answer.push_back(title);
  }
  EXPECT_TRUE(without_answer.empty())
      << without_answer.size() << " rows without their 201, e.g. " << without_answer.front();
  EXPECT_EQ(stored.size(), created.size());
  // Standard output holds the banner and request lines only; the stop is told on standard error.
  std::istringstream out(server().Stdout());
  for (std::string line; std::getline(out, line);) {
    EXPECT_TRUE(line == "Tarnwick JWT" || line.starts_with("[TARNWICK] ")) << line;
  }
  EXPECT_NE(server().Stderr().find("shutting down on SIGTERM"), std::string::npos)
      << server().Stderr();
  std::cout << creates << " created, " << closing_answers << " answered with Connection: close, "
            << unanswered.size() << " unanswered (none stored)\n";
}

// What holds the stop up and what ends it: an unfinished request is waited for, up to the
// stop's time limit or a second signal; idle connections are not.
TEST_F(EdgesFaultTest, TheStopWaitsForUnfinishedRequestsUntilItsLimitOrASecondSignal) {
  const struct {
    std::string name;
    bool unfinished_request;
    int first;
    int second;  // 0 for none
    std::string shutdown_timeout;
    int ends_by;
    std::chrono::milliseconds not_before;
    std::chrono::milliseconds before;
  } cases[] = {
      {"idle connections only", false, SIGTERM, 0, "20", SIGTERM, 0ms, 3s},
      {"idle connections only, SIGINT", false, SIGINT, 0, "20", SIGINT, 0ms, 3s},
      {"unfinished request, stop limit", true, SIGTERM, 0, "1", SIGTERM, 900ms, 6s},
      {"unfinished request, second signal", true, SIGTERM, SIGINT, "20", SIGINT, 0ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService({.environment = {{"TARNWICK_SHUTDOWN_TIMEOUT", c.shutdown_timeout}}});
    test_http::HttpClient fresh = Connect();  // has sent nothing yet
    test_http::HttpClient idle = Connect();   // between two requests
    ASSERT_TRUE(idle.Request("GET", "/api/v1/todos/1"));
    test_http::HttpClient slow = Connect();
    if (c.unfinished_request) {
      ASSERT_TRUE(slow.Send("GET /api/v1/todos/1 HTTP/1.1\r\nHo"));
    }
    std::this_thread::sleep_for(100ms);
    auto signalled = Clock::now();
    Signal(c.first);
    EXPECT_TRUE(WaitForPortClosed(1s));
    if (c.second != 0) {
      std::this_thread::sleep_for(500ms);
      Signal(c.second);
    }
    test::ExitStatus exit = server().WaitForExit(15s);
    auto took = Clock::now() - signalled;
    EXPECT_EQ(exit.signal, std::optional<int>(c.ends_by)) << server().Stderr();
    EXPECT_GE(took, c.not_before);
    EXPECT_LT(took, c.before);
    EXPECT_TRUE(idle.PeerClosed());
    EXPECT_TRUE(fresh.PeerClosed());
  }
}

// The time limits are read from the environment by the binary.
TEST_F(EdgesFaultTest, TimeLimitsComeFromTheEnvironment) {
  StartService(
      {.environment = {{"TARNWICK_HEADER_TIMEOUT", "0.5"}, {"TARNWICK_IDLE_TIMEOUT", "0.5"}}});
  test_http::HttpClient half = Connect();
  test_http::HttpClient idle = Connect();
  ASSERT_TRUE(idle.Request("GET", "/api/v1/todos/1"));
  ASSERT_TRUE(half.Send("GET /api/v1/todos/1 HTTP/1.1\r\nHo"));
  auto refused = half.ReadResponse();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 408);
  EXPECT_TRUE(half.PeerClosed());
  EXPECT_TRUE(idle.PeerClosed());
}

// A client that resets while its request waits on the database: the log line keeps its address
// and says that it left; nothing is written to it.
TEST_F(EdgesFaultTest, AResetClientIsLoggedWithItsAddress) {
  StartService();
  // Holds the list behind a lock for a while, so that its client resets during the wait.
  std::thread lock([&] {
    test_support::ExecSqlOn(db().settings(),
                            "BEGIN; LOCK TABLE mst_todos IN ACCESS EXCLUSIVE MODE; "
                            "SELECT pg_sleep(1.5); COMMIT");
  });
  std::this_thread::sleep_for(300ms);
  test_http::HttpClient client = Connect();
  ASSERT_TRUE(client.Send(test_http::BuildRequest("GET", "/api/v1/todos",
                                                  {{"Authorization", "Bearer " + admin_token()}})));
  std::this_thread::sleep_for(200ms);
  client.Reset();
  lock.join();
  ASSERT_TRUE(server().WaitForStdout("Error #01", 10s)) << server().Stdout();
  std::regex line(
      R"(\| +127\.0\.0\.1 \| GET +"/api/v1/todos"\nError #01: client closed the connection before the answer: read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: read: connection reset by peer\n)");
  EXPECT_TRUE(std::regex_search(server().Stdout(), line)) << server().Stdout();
}

}  // namespace
}  // namespace tarnwick::fault
