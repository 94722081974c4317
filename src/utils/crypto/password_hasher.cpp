#include "utils/crypto/password_hasher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "utils/executor.h"

namespace tarnwick::crypto {
namespace {

constexpr int kWorkerNice = 19;

// A few threads of the hasher's own. One bcrypt at cost 10 is tens of milliseconds of CPU; run on
// an io thread it would stall every connection of that thread, so a flood of logins would slow
// all requests instead of only the logins, which wait here in line.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned thread_count) {
    workers_.reserve(thread_count);
    for (unsigned i = 0; i < thread_count; ++i) workers_.emplace_back([this] { Work(); });
  }

  // Jobs not yet started are dropped: this runs only as the process ends.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void Work() {
    // Hashing yields to everything else: with nice 0 the workers took their full share of both
    // cores from the io threads during a flood of logins, and every other request waited behind
    // them for scheduler slices. At this level they still use all the CPU that nothing else
    // wants, so logins alone run as fast as before. Failing to lower it changes nothing else.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last, so the threads start on a complete object
};

WorkerPool& Workers() {
  static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

// Awaiting it runs `job` on the worker pool and resumes the awaiting coroutine on the executor it
// was suspended on, so a request never changes io thread. Without a current executor (plain
// tests, command-line tools) there is no loop to keep free, and the job runs inline.
template <class T>
class OnWorkers {
 public:
  explicit OnWorkers(std::function<T()> job) : job_(std::move(job)) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    Executor* home = CurrentExecutor();
    if (home == nullptr) {
      Run();
      return false;
    }
    // Resuming may let the awaiting side finish and destroy the executor, which must not happen
    // while the worker is still inside Post (asio wakes the loop after releasing its lock). The
    // resumption therefore waits until Post has returned, which is at most a few instructions.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    Workers().Submit([this, awaiting, home, posted] {
      Run();
      // Nothing of this awaiter may be touched after the post: the resumed coroutine owns it.
      home->Post([awaiting, posted] {
        posted->wait(false, std::memory_order_acquire);
        awaiting.resume();
      });
      posted->store(true, std::memory_order_release);
      posted->notify_one();
    });
    return true;
  }

  T await_resume() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

 private:
  void Run() noexcept {
    try {
      result_.emplace(job_());
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<T()> job_;
  std::optional<T> result_;
  std::exception_ptr failure_;
};

class BcryptHasher final : public PasswordHasher {
 public:
  Task<Result<std::string>> Hash(std::string password) const override {
    co_return co_await OnWorkers<Result<std::string>>(
        [&password] { return HashPasswordNow(password); });
  }

  Task<bool> Check(std::string hash, std::string password) const override {
    co_return co_await OnWorkers<bool>(
        [&hash, &password] { return CheckPasswordNow(hash, password); });
  }
};

}  // namespace

std::shared_ptr<PasswordHasher> DefaultPasswordHasher() {
  static const std::shared_ptr<PasswordHasher> hasher = std::make_shared<BcryptHasher>();
  return hasher;
}

}  // namespace tarnwick::crypto
