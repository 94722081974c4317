#include "runtime/worker_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io_runtime.h"
#include "support/gate.h"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::OpenOnExit;
using test::WaitUntil;

WorkerPoolOptions Options(unsigned threads, std::size_t limit,
                          std::chrono::milliseconds wait = std::chrono::hours(1)) {
  return WorkerPoolOptions{.threads = threads,
                           .queue_limit = limit,
                           .queue_wait = wait,
                           .nice = {},
                           .client_limit = limit,
                           .thread_name = "t"};
}

// Occupies the pool's only worker until the gate opens.
void HoldTheWorker(WorkerPool& pool, Gate& gate) {
  ASSERT_NE(pool.TrySubmit([&gate] { gate.Pass(); }), nullptr);
  ASSERT_TRUE(WaitUntil([&gate] { return gate.Arrived() == 1; }));
}

TEST(WorkerPool, RefusesBeyondItsLimitsAndRecoversOnceDrained) {
  const struct {
    const char* name;
    std::size_t limit;
    std::chrono::milliseconds wait;
    int accepted;                     // jobs queued behind the busy worker before the refusal
    std::chrono::milliseconds pause;  // then, before the refused one
  } cases[] = {
      {"by count", 3, std::chrono::hours(1), 3, 0ms},
      {"by the age of the oldest", 100, 20ms, 1, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<int> ran{0};
    WorkerPool pool(Options(1, c.limit, c.wait));
    OpenOnExit open(gate);
    HoldTheWorker(pool, gate);
    for (int i = 0; i < c.accepted; ++i) {
      ASSERT_NE(pool.TrySubmit([&ran] { ++ran; }), nullptr) << i;
    }
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(pool.TrySubmit([&ran] { ran += 100; }), nullptr);
    EXPECT_EQ(pool.Waiting(), static_cast<std::size_t>(c.accepted));

    gate.Open();
    ASSERT_TRUE(WaitUntil([&ran, &c] { return ran == c.accepted; }));
    ASSERT_TRUE(WaitUntil([&pool] { return pool.Waiting() == 0; }));
    ASSERT_NE(pool.TrySubmit([&ran] { ++ran; }), nullptr);
    ASSERT_TRUE(WaitUntil([&ran, &c] { return ran == c.accepted + 1; }));
  }
}

// A flooding client and single ones: the flood is refused beyond its own share, while the queue
// still has room for others, and the waiting jobs are taken one per client in turn, so a single
// job never waits behind the flood's backlog.
TEST(WorkerPool, SharesTheQueueFairlyBetweenClients) {
  Gate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto job = [&](std::string name) {
    return [&order_mutex, &order, name = std::move(name)] {
      const std::scoped_lock lock(order_mutex);
      order.push_back(name);
    };
  };
  WorkerPoolOptions options = Options(1, 8);
  options.client_limit = 3;
  WorkerPool pool(options);
  OpenOnExit open(gate);
  HoldTheWorker(pool, gate);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_NE(pool.TrySubmit(job("flood" + std::to_string(i)), "10.0.0.1"), nullptr) << i;
  }
  EXPECT_EQ(pool.TrySubmit(job("flood4"), "10.0.0.1"), nullptr);  // beyond its share
  ASSERT_NE(pool.TrySubmit(job("single-a"), "10.0.0.2"), nullptr);
  ASSERT_NE(pool.TrySubmit(job("single-b"), "10.0.0.3"), nullptr);
  auto withdrawn = pool.TrySubmit(job("single-c"), "10.0.0.4");
  ASSERT_NE(withdrawn, nullptr);
  EXPECT_TRUE(pool.Withdraw(*withdrawn));  // its client leaves the turn with its only job
  EXPECT_EQ(pool.Waiting(), 5u);

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    const std::scoped_lock lock(order_mutex);
    return order.size() == 5;
  }));
  EXPECT_EQ(order,
            (std::vector<std::string>{"flood1", "single-a", "single-b", "flood2", "flood3"}));
}

// The age limit is the client's own: a flood whose oldest job has waited too long is refused, a
// client with nothing waiting is not.
TEST(WorkerPool, RefusesByTheAgeOfTheClientsOwnOldestJob) {
  Gate gate;
  WorkerPool pool(Options(1, 100, 20ms));
  OpenOnExit open(gate);
  HoldTheWorker(pool, gate);
  ASSERT_NE(pool.TrySubmit([] {}, "flood"), nullptr);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(pool.TrySubmit([] {}, "flood"), nullptr);
  EXPECT_NE(pool.TrySubmit([] {}, "single"), nullptr);
}

TEST(WorkerPool, WithdrawsOnlyWhatNoWorkerHasTaken) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool(Options(1, 10));
  OpenOnExit open(gate);
  auto running = pool.TrySubmit([&gate] { gate.Pass(); });
  ASSERT_TRUE(WaitUntil([&gate] { return gate.Arrived() == 1; }));
  auto first = pool.TrySubmit([&ran] { ran += 1; });
  auto second = pool.TrySubmit([&ran] { ran += 10; });
  auto third = pool.TrySubmit([&ran] { ran += 100; });
  ASSERT_TRUE(first && second && third);

  EXPECT_FALSE(pool.Withdraw(*running));
  EXPECT_TRUE(pool.Withdraw(*second));
  EXPECT_FALSE(pool.Withdraw(*second));
  EXPECT_EQ(pool.Waiting(), 2u);

  gate.Open();
  ASSERT_TRUE(WaitUntil([&ran] { return ran == 101; }));
  EXPECT_FALSE(pool.Withdraw(*first));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran, 101);  // the withdrawn job never ran
}

struct Outcome {
  Result<int> value = Fail("not finished");
  std::thread::id resumed_on;
};

// On the io thread: awaits `job` on the pool with `signal`, having first posted `meanwhile`,
// which therefore runs on the io thread while the job waits or runs.
Task<Outcome> AwaitJob(WorkerPool& pool, std::function<int()> job, CancellationSignal& signal,
                       std::function<void()> meanwhile) {
  CurrentExecutor()->Post(std::move(meanwhile));
  Outcome outcome;
  outcome.value = co_await OnWorkers<int>(pool, std::move(job), &signal);
  outcome.resumed_on = std::this_thread::get_id();
  co_return outcome;
}

// One worker, one place in its queue, an io thread to await from.
class OnWorkersTest : public ::testing::Test {
 protected:
  OnWorkersTest() { io_.Start(); }

  // Counts itself; returns the count.
  std::function<int()> Counting() {
    return [this] { return ++computed_; };
  }

  runtime::IoThread io_;
  Gate gate_;
  std::atomic<int> computed_{0};
  WorkerPool pool_{Options(1, 1)};
  OpenOnExit open_{gate_};  // last: the worker is released before it is joined
};

TEST_F(OnWorkersTest, CancelDropsAWaitingJobAndResumesOnTheIoThread) {
  HoldTheWorker(pool_, gate_);
  CancellationSignal signal;
  std::thread::id io_thread;
  const Outcome outcome =
      io_.RunBlocking(AwaitJob(pool_, Counting(), signal, [&signal, &io_thread] {
        io_thread = std::this_thread::get_id();
        signal.Raise();
      }));

  ASSERT_FALSE(outcome.value.has_value());
  EXPECT_EQ(outcome.value.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(outcome.resumed_on, io_thread);
  EXPECT_EQ(pool_.Waiting(), 0u);
  gate_.Open();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(computed_, 0);
}

TEST_F(OnWorkersTest, AJobAlreadyRunningFinishesAndIsDelivered) {
  CancellationSignal signal;
  // Raised on the io thread once the worker is inside the job; only then may the job end.
  const Outcome outcome = io_.RunBlocking(AwaitJob(
      pool_,
      [this] {
        gate_.Pass();
        return 7;
      },
      signal,
      [this, &signal] {
        EXPECT_TRUE(WaitUntil([this] { return gate_.Arrived() == 1; }));
        signal.Raise();
        gate_.Open();
      }));
  ASSERT_TRUE(outcome.value.has_value()) << outcome.value.error().message;
  EXPECT_EQ(*outcome.value, 7);
}

TEST_F(OnWorkersTest, RefusesAtOnceWhenRaisedBeforeOrWhenTheQueueIsFull) {
  CancellationSignal raised;
  raised.Raise();
  CancellationSignal quiet;

  // With an idle worker, a raised signal still keeps the job from running.
  Outcome before = io_.RunBlocking(AwaitJob(pool_, Counting(), raised, [] {}));
  ASSERT_FALSE(before.value.has_value());
  EXPECT_EQ(before.value.error().kind, ErrorKind::kCancelled);

  HoldTheWorker(pool_, gate_);
  ASSERT_NE(pool_.TrySubmit([] {}), nullptr);  // the one place in the queue
  Outcome full = io_.RunBlocking(AwaitJob(pool_, Counting(), quiet, [] {}));
  ASSERT_FALSE(full.value.has_value());
  EXPECT_EQ(full.value.error().kind, ErrorKind::kOverloaded);
  gate_.Open();
  ASSERT_TRUE(WaitUntil([this] { return pool_.Waiting() == 0; }));
  EXPECT_EQ(computed_, 0);

  // Once drained, the same pool takes work again.
  Outcome after = io_.RunBlocking(AwaitJob(pool_, Counting(), quiet, [] {}));
  ASSERT_TRUE(after.value.has_value());
  EXPECT_EQ(computed_, 1);
}

// The cancel callback and the workers race for each job; every job must either run exactly once
// and deliver its value, or never run and report the cancellation. Run under TSan too.
TEST(OnWorkers, EveryJobRunsOnceOrIsCancelledUnderRaces) {
  runtime::IoThread io;
  io.Start();
  WorkerPool pool(Options(2, 1000));
  std::atomic<int> computed{0};
  int delivered = 0;
  int cancelled = 0;
  constexpr int kRounds = 300;
  // A raise posted from the io thread may run after the job's resumption (which a worker posts
  // from outside), so every signal lives to the end.
  std::vector<std::unique_ptr<CancellationSignal>> signals;
  for (int round = 0; round < kRounds; ++round) {
    CancellationSignal& signal = *signals.emplace_back(std::make_unique<CancellationSignal>());
    const Outcome outcome = io.RunBlocking(AwaitJob(
        pool, [&computed] { return ++computed; }, signal, [&signal] { signal.Raise(); }));
    if (outcome.value.has_value()) {
      ++delivered;
    } else {
      ASSERT_EQ(outcome.value.error().kind, ErrorKind::kCancelled);
      ++cancelled;
    }
  }
  ASSERT_TRUE(WaitUntil([&pool] { return pool.Waiting() == 0; }));
  io.RunBlocking([]() -> Task<void> { co_return; }());  // after every raise still posted
  EXPECT_EQ(delivered + cancelled, kRounds);
  EXPECT_GT(cancelled, 0);
  EXPECT_EQ(computed, delivered);
}

}  // namespace
}  // namespace tarnwick::runtime
