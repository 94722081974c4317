/*
 * Runs queued jobs on worker threads, with one mutex guarding the queues, the turn order and the
 * waiting count. TrySubmit puts a ticket in its client's queue and wakes a worker; Work takes
 * tickets out by turn and runs their jobs unlocked. Withdraw and Work both take a job out through
 * Unlink under the lock, so just one of them gets it. A client is in the map and the turn list
 * only while it has waiting jobs.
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
  // Shared ownership keeps the flag alive for notify_one, even if the resumed side has already
  // seen true and dropped its copy.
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
  // Zero threads becomes one, since otherwise accepted jobs would never run.
  const unsigned count = std::max(1u, options_.threads);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this, i] { Work(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker between testing the condition and going to sleep cannot miss
    // the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::TrySubmit(std::move_only_function<void()> job,
                                                          std::string_view client) {
  auto ticket = std::make_shared<Ticket>();
  ticket->job = std::move(job);
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (waiting_ >= options_.queue_limit) return nullptr;
    auto found = clients_.find(client);
    if (found != clients_.end()) {
      // Judged by the client's own jobs: under fair turns, another client's backlog says nothing
      // about how long a job of this one will wait.
      const ClientQueue& own = found->second;
      if (own.jobs.size() >= options_.client_limit) return nullptr;
      // front() is valid because Unlink removes a client along with its last job.
      if (now - own.jobs.front()->queued_at > options_.queue_wait) return nullptr;
    } else {
      found = clients_.try_emplace(std::string(client)).first;
      // Map nodes and list iterators stay valid while other clients come and go, so Unlink can
      // erase by them without searching.
      found->second.turn = turns_.insert(turns_.end(), &found->second);
      found->second.self = found;
    }
    ClientQueue& own = found->second;
    ticket->queued_at = now;
    ticket->waiting = true;
    ticket->client = &own;
    ticket->place = own.jobs.insert(own.jobs.end(), ticket);
    ++waiting_;
    depth_.Set(waiting_);
  }
  wake_.notify_one();
  return ticket;
}

void WorkerPool::Unlink(Ticket& ticket) {
  ClientQueue& own = *ticket.client;
  own.jobs.erase(ticket.place);
  ticket.waiting = false;
  ticket.client = nullptr;
  --waiting_;
  depth_.Set(waiting_);
  if (!own.jobs.empty()) return;
  turns_.erase(own.turn);
  clients_.erase(own.self);
}

bool WorkerPool::Withdraw(Ticket& ticket) {
  std::move_only_function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (!ticket.waiting) return false;
  dropped = std::move(ticket.job);
  Unlink(ticket);
  return true;
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void WorkerPool::Work(unsigned index) {
  // Failing to name the thread or to change its level changes nothing else.
  (void)pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
  if (!options_.nice.empty()) {
    // With levels {5, 10} and three workers, they get 5, 10 and 10.
    const int nice = options_.nice[std::min<std::size_t>(index, options_.nice.size() - 1)];
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  }
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || waiting_ > 0; });
      if (stopping_) return;
      // The client whose turn it is gives its oldest job and goes to the end of the turn.
      ClientQueue* next = turns_.front();
      // Moved before Unlink, which may erase this client. With A holding two jobs and B one, the
      // order is A, B, A.
      turns_.splice(turns_.end(), turns_, turns_.begin());
      ticket = next->jobs.front();
      job = std::move(ticket->job);
      Unlink(*ticket);
    }
    job();
    // The time covers both waiting and running.
    metrics::CountHashJob(Clock::now() - ticket->queued_at);
  }
}

}  // namespace tarnwick::runtime
