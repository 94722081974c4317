/*
 * Runs jobs on a fixed set of threads fed by one list; a single mutex guards the list, the
 * tickets' waiting flags and the stop flag. TrySubmit appends a ticket or refuses the job, and
 * then either a worker or Withdraw claims the ticket under the lock, so a job cannot be both run
 * and withdrawn. A job made by OnWorkers ends in ResumeOn, which takes the waiting coroutine back
 * to its own executor.
 */
#include "runtime/worker_pool.h"

#include <algorithm>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick::runtime {

Error CancelledError() { return NewError("cancelled: the client has gone", ErrorKind::kCancelled); }

Error OverloadedError() {
  return NewError("refused: too many jobs are waiting for a worker", ErrorKind::kOverloaded);
}

namespace detail {
void ResumeOn(Executor& home, std::coroutine_handle<> awaiting) {
  // Shared ownership, because the resumed side may finish while this thread is still in
  // notify_one.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  home.Post([awaiting, posted] {
    posted->wait(false, std::memory_order_acquire);
    awaiting.resume();
  });
  posted->store(true, std::memory_order_release);
  posted->notify_one();
}
}  // namespace detail

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  const unsigned count = std::max(1u, options_.threads);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this, i] { Work(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::TrySubmit(std::move_only_function<void()> job) {
  auto ticket = std::make_shared<Ticket>();
  ticket->job = std::move(job);
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (queue_.size() >= options_.queue_limit) return nullptr;
    // With queue_wait at 3000 ms, a front job queued 3001 ms ago refuses this one even if it waits
    // alone.
    if (!queue_.empty() && now - queue_.front()->queued_at > options_.queue_wait) return nullptr;
    ticket->queued_at = now;
    ticket->waiting = true;
    ticket->place = queue_.insert(queue_.end(), ticket);
    depth_.Set(queue_.size());
  }
  wake_.notify_one();
  return ticket;
}

bool WorkerPool::Withdraw(Ticket& ticket) {
  std::move_only_function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  // Once a worker has popped the ticket, its place no longer points into the list and must not be
  // erased.
  if (!ticket.waiting) return false;
  ticket.waiting = false;
  dropped = std::move(ticket.job);
  queue_.erase(ticket.place);
  depth_.Set(queue_.size());
  return true;
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::Work(unsigned index) {
  // Failing to name the thread or to change its level changes nothing else.
  (void)pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
  if (!options_.nice.empty()) {
    // With nice levels {5, 10}, worker 0 gets 5 and every later worker gets 10.
    const int nice = options_.nice[std::min<std::size_t>(index, options_.nice.size() - 1)];
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  }
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ticket = std::move(queue_.front());
      queue_.pop_front();
      ticket->waiting = false;
      job = std::move(ticket->job);
      depth_.Set(queue_.size());
    }
    // Runs outside the lock, so submitting and withdrawing go on meanwhile. An exception escaping
    // the job would end the process.
    job();
    // Counts waiting plus running time, as queued_at was set on submission.
    metrics::CountHashJob(Clock::now() - ticket->queued_at);
  }
}

}  // namespace tarnwick::runtime
