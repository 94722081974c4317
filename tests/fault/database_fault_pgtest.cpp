// The database going away under the running server, and coming back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

// Takes the database away from a running server and checks that requests get either a success or
// the store's failure text, and that service returns without a server restart. In the first test
// Load's threads record timed outcomes in one mutex-guarded list while the test stops and starts
// the cluster, and the two sets of times are then compared. The second test fills the connection
// pools, restarts the database while they are idle, and watches a short run of requests get past
// the dead connections.
constexpr std::string_view kListFailure = "failed to retrieve list of todos";
constexpr std::string_view kCreateFailure = "failed to create todo";
constexpr std::string_view kCreateBody = R"({"title":"load","description":"d","user_id":"1"})";

struct Outcome {
  bool create = false;
  Clock::time_point sent;
  Clock::time_point done;
  // Holds an error instead of a response when no HTTP answer arrived, so it must be tested before
  // it is read.
  Result<HttpResponse> response;
};

// Whether an answer is one the contract allows for this request: success, or the store's failure
// text under "err".
bool Clean(const Outcome& outcome) {
  // A dropped or unanswered request is never acceptable, not even during the outage.
  if (!outcome.response) return false;
  const HttpResponse& r = *outcome.response;
  // The success code depends on the request: a list answered with 201 or a create answered with
  // 200 is not clean.
  if (r.status == (outcome.create ? 201 : 200)) return true;
  return r.status == 500 && IsStoreFailure(r.body, outcome.create ? kCreateFailure : kListFailure);
}

std::string Describe(const Outcome& outcome) {
  if (!outcome.response) return "no answer: " + outcome.response.error().message;
  return std::to_string(outcome.response->status) + " " + outcome.response->body;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Clients that alternate list and create requests on kept-alive connections until stopped.
class Load {
 public:
  // The threads start in the constructor body, when the members they use are already initialised.
  // They keep a reference to the test, which must outlive this object.
  Load(const FaultTest& test, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, &test] { Run(test); });
  }
  // Joins on an early return as well; destroying a thread that is still joinable would end the
  // process.
  ~Load() { Stop(); }

  // May be called repeatedly, since threads already joined are skipped. It waits for the requests
  // in flight, so it can take as long as the slowest of them.
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // The first success sent at or after `since`, if any yet.
  std::optional<Outcome> FirstSuccessSince(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    std::optional<Outcome> first;
    for (const Outcome& o : outcomes_) {
      // Threads append in no set order of sending, so the earliest finish is searched for. A
      // request sent before `since` does not count even if it succeeded later.
      if (o.sent >= since && o.response && o.response->status < 300 &&
          (!first || o.done < first->done)) {
        first = o;
      }
    }
    return first;
  }

  std::vector<Outcome> Take() {
    // Stopping has to come before locking: the workers need the mutex to record their last
    // outcome, so joining them while holding it would deadlock.
    Stop();
    std::lock_guard lock(mutex_);
    return std::move(outcomes_);
  }

 private:
  void Run(const FaultTest& test) {
    // Kept outside the loop so that one connection can serve many requests.
    std::optional<test_http::HttpClient> client;
    for (int n = 0; !stop_; ++n) {
      Outcome outcome;
      outcome.create = n % 2 == 1;
      outcome.sent = Clock::now();
      outcome.response = outcome.create ? test.CallOn(client, "POST", "/api/v1/todos", kCreateBody)
                                        : test.CallOn(client, "GET", "/api/v1/todos");
      outcome.done = Clock::now();
      // Locked after the answer is in, so a slow request does not hold up the other clients.
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

class DatabaseFaultTest : public FaultTest {};

TEST_F(DatabaseFaultTest, StoppedUnderLoadFailsCleanlyAndRecoversWithoutRestart) {
  StartService();
  Load load(*this, 6);
  std::this_thread::sleep_for(1s);
  // Four marks bound the outage. Only between `stopped` and `starting` is the database surely
  // down; while it is stopping or starting, a request may go either way.
  const Clock::time_point stopping = Clock::now();
  cluster().Stop();
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(2s);
  const Clock::time_point starting = Clock::now();
  cluster().Start();
  const Clock::time_point started = Clock::now();
  // Bounded: a server that never recovers fails below instead of holding the test.
  std::optional<Outcome> recovered;
  for (auto deadline = started + 30s; !recovered && Clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    recovered = load.FirstSuccessSince(started);
  }
  // Lets the load run on after the first success, so that requests following the recovery are
  // judged too.
  std::this_thread::sleep_for(500ms);
  std::vector<Outcome> outcomes = load.Take();

  std::vector<std::string> unclean;
  std::size_t failed_while_down = 0;
  std::size_t succeeded_while_down = 0;
  Clock::duration slowest_failure{};
  for (const Outcome& o : outcomes) {
    if (!Clean(o)) unclean.push_back(Describe(o));
    bool failed = o.response && o.response->status == 500;
    if (failed) slowest_failure = std::max(slowest_failure, o.done - o.sent);
    // Counts only requests that lie wholly inside the outage. One sent 10 ms before `stopped` is
    // left out, though it still has to be clean.
    if (o.sent >= stopped && o.done <= starting) {
      (failed ? failed_while_down : succeeded_while_down) += 1;
    }
  }
  EXPECT_EQ(unclean, std::vector<std::string>{});
  EXPECT_GT(failed_while_down, 0u);
  EXPECT_EQ(succeeded_while_down, 0u);
  // Must end the test on failure, because the report below reads the recovered outcome.
  ASSERT_TRUE(recovered) << "no request succeeded within 30 s of the database's return";

  auto after = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200) << after->body;

  std::cout << "database stopped under load: " << outcomes.size() << " requests, "
            << failed_while_down << " failed while it was down; stop took "
            << Milliseconds(stopped - stopping) << " ms; slowest failure "
            << Milliseconds(slowest_failure) << " ms; first success "
            << Milliseconds(recovered->done - started)
            << " ms after the database accepted connections again\n";
}

TEST_F(DatabaseFaultTest, RestartWithIdleConnectionsReplacesThem) {
  // Three connections for each of two io threads allow six in all, the bound checked at the end.
  const ServiceOptions options{.pool_size = 3, .io_threads = 2};
  StartService(options);
  // Enough concurrent requests that both io threads open connections of their own.
  {
    std::vector<std::thread> warm;
    std::atomic<int> ok{0};
    for (int i = 0; i < 12; ++i) {
      warm.emplace_back([&] {
        for (int n = 0; n < 5; ++n) {
          auto r = Call("GET", "/api/v1/todos");
          if (r && r->status == 200) ++ok;
        }
      });
    }
    for (auto& thread : warm) thread.join();
    // Twelve threads with five requests each make 60. They are joined before this check, so
    // leaving here abandons none of them.
    ASSERT_EQ(ok, 60);
  }
  const int before = ServerConnections();
  EXPECT_GT(before, 0);

  // No requests are running now, so the pooled connections die while idle and the server meets
  // them only when it next uses them.
  cluster().Restart();

  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i) {
    // Braced initialisers run in order, so the time is taken before the call. The finish time
    // stays empty because neither Clean nor Describe reads it.
    Outcome o{.create = false,
              .sent = Clock::now(),
              .done = {},
              .response = Call("GET", "/api/v1/todos")};
    EXPECT_TRUE(Clean(o)) << Describe(o);
    answers.push_back(o.response ? std::to_string(o.response->status) : "none");
  }
  // The first ten answers may still be clean failures from stale connections; from the eleventh
  // on, every one must be 200.
  const std::vector<std::string> last_ten(answers.end() - 10, answers.end());
  EXPECT_EQ(last_ten, std::vector<std::string>(10, "200"));
  const int after = ServerConnections();
  EXPECT_GT(after, 0);
  EXPECT_LE(after, options.pool_size * options.io_threads);
  std::cout << "database restarted under " << before
            << " idle connections: " << std::count(answers.begin(), answers.end(), "200")
            << " of 20 requests after it succeeded; " << after << " connections afterwards\n";
}

}  // namespace
}  // namespace tarnwick::fault
