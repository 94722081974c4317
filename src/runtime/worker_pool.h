#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics/instruments.h"
#include "runtime/cancellation.h"
#include "runtime/executor.h"

namespace tarnwick::runtime {

struct WorkerPoolOptions {
  unsigned threads = 1;
  // Jobs that may wait for a worker at once; one more is refused.
  std::size_t queue_limit = 64;
  // While the oldest waiting job has waited longer than this, new jobs are refused: the queue
  // drains more slowly than it fills, and a job queued now would wait at least as long.
  std::chrono::milliseconds queue_wait{3000};
  // The nice level of each worker in turn, the last one also for any further workers; empty
  // leaves the threads at the process's own level.
  std::vector<int> nice;
  // Jobs that one client (see TrySubmit) may have waiting at once; one more of its own is
  // refused, whatever room the queue has for others.
  std::size_t client_limit = 32;
  // Shown in /proc/<pid>/task/*/comm, so that the workers' CPU time can be told apart (at most
  // 15 characters).
  std::string thread_name = "worker";
};

// Threads of their own that run jobs from a bounded queue, shared fairly between clients: each
// client's jobs run in its order of arrival, and the workers take the next job from each client
// with waiting jobs in turn, so that many jobs of one client never delay the one job of another.
// A job that has not started yet can be withdrawn; one that has started runs to its end.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Ticket;

  explicit WorkerPool(WorkerPoolOptions options);
  // Jobs not yet started are dropped: their submitters are never told.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for `client` (any text naming who asked; "" is a client too), or refuses it
  // (nullptr) when the queue is full, when the client already has client_limit jobs waiting, or
  // when the client's oldest waiting job has waited longer than queue_wait.
  [[nodiscard]] std::shared_ptr<Ticket> TrySubmit(std::move_only_function<void()> job,
                                                  std::string_view client = {});

  // Takes the job back if no worker has taken it yet. True when it was still waiting: it will
  // never run. False when a worker has it (or had it): it runs, or ran, to its end.
  bool Withdraw(Ticket& ticket);

  // Jobs waiting for a worker now.
  [[nodiscard]] std::size_t Waiting() const;

 private:
  // The waiting jobs of one client, oldest first, its place in the turn and in the map.
  struct ClientQueue;
  using ClientMap = std::map<std::string, ClientQueue, std::less<>>;
  struct ClientQueue {
    std::list<std::shared_ptr<Ticket>> jobs;
    std::list<ClientQueue*>::iterator turn;
    ClientMap::iterator self;
  };

  void Work(unsigned index);
  // Takes `ticket` out of its client's queue; the lock is held.
  void Unlink(Ticket& ticket);

  const WorkerPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Clients with waiting jobs, by name; a client leaves when its last job does.
  ClientMap clients_;
  std::list<ClientQueue*> turns_;  // whose job the next free worker takes, and after it
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  metrics::QueueDepthGauge depth_;
  std::vector<std::thread> workers_;  // last, so the threads start on a complete object
};

struct WorkerPool::Ticket {
  std::move_only_function<void()> job;
  Clock::time_point queued_at;
  // Both guarded by the pool's mutex, and meaningful while waiting.
  ClientQueue* client = nullptr;
  std::list<std::shared_ptr<Ticket>>::iterator place;
  bool waiting = false;  // guarded by the pool's mutex
};

// The failures of work that never ran.
[[nodiscard]] Error CancelledError();
[[nodiscard]] Error OverloadedError();

namespace detail {
// Posts the resumption of `awaiting` to `home` from a worker thread. The resumed coroutine may
// finish and destroy the executor, which must not happen while the worker is still inside Post
// (asio wakes the loop after releasing its lock), so the resumption waits until Post has
// returned, which is at most a few instructions.
void ResumeOn(Executor& home, std::coroutine_handle<> awaiting);
}  // namespace detail

// Awaiting it runs `job` on `pool` and resumes the awaiting coroutine on the executor it was
// suspended on, so a request never changes io thread. It yields the job's value, or an error
// of kind kOverloaded when the queue refused the job, or of kind kCancelled when `signal` was
// raised before a worker took the job (then the job never runs). Without a current executor
// (plain tests, command-line tools) there is no loop to keep free, and the job runs inline.
//
// The signal belongs to the awaiting coroutine's io thread; the registration is made and dropped
// there, and its callback never resumes inline: it posts the resumption like a worker does.
template <class T>
class OnWorkers {
 public:
  // `client` names who asked (see WorkerPool::TrySubmit) and must outlive the await.
  OnWorkers(WorkerPool& pool, std::function<T()> job, CancellationSignal* signal,
            std::string_view client = {})
      : pool_(pool), job_(std::move(job)), signal_(signal), client_(client) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    if (signal_ != nullptr && signal_->Raised()) {
      failure_ = CancelledError();
      return false;
    }
    Executor* home = CurrentExecutor();
    if (home == nullptr) {
      Run();
      return false;
    }
    // Nothing of this awaiter may be touched after the resumption is posted: the resumed
    // coroutine owns it. The resumption runs on this thread, so not before this returns.
    ticket_ = pool_.TrySubmit(
        [this, awaiting, home] {
          Run();
          detail::ResumeOn(*home, awaiting);
        },
        client_);
    if (ticket_ == nullptr) {
      failure_ = OverloadedError();
      metrics::CountHashRefused();
      return false;
    }
    registration_.emplace(signal_, [this, awaiting, home] {
      if (!pool_.Withdraw(*ticket_)) return;  // a worker has it and resumes when done
      metrics::CountHashDropped();
      failure_ = CancelledError();
      home->Post([awaiting] { awaiting.resume(); });
    });
    return true;
  }

  Result<T> await_resume() {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (exception_) std::rethrow_exception(exception_);
    return std::move(*result_);
  }

 private:
  void Run() noexcept {
    try {
      result_.emplace(job_());
    } catch (...) {
      exception_ = std::current_exception();
    }
  }

  WorkerPool& pool_;
  std::function<T()> job_;
  CancellationSignal* signal_;
  std::string_view client_;
  std::shared_ptr<WorkerPool::Ticket> ticket_;
  std::optional<CancellationSignal::Registration> registration_;
  std::optional<T> result_;
  std::exception_ptr exception_;
  std::optional<Error> failure_;
};

}  // namespace tarnwick::runtime
