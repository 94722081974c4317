#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "web/context.h"

namespace tarnwick::web {

// A handler's wait that the test ends, the way the layers below wait for a worker or a pooled
// connection: it registers on the request's cancellation signal and gives up when that is
// raised. Ends with 200 "held" when released, 503 "cancelled" when cancelled.
class HeldRequests {
 public:
  Task<void> Hold(Context& ctx) {
    auto waiter = std::make_shared<Waiter>();
    CancellationSignal* signal = co_await CurrentCancellation();
    std::optional<CancellationSignal::Registration> registration;
    bool cancelled = co_await AwaitCallback<bool>([&](auto resume) {
      waiter->resume = resume;
      Executor* executor = CurrentExecutor();
      registration.emplace(
          signal, [executor, waiter] { executor->Post([waiter] { waiter->Fire(true); }); });
      std::lock_guard lock(mutex_);
      releases_.push_back(
          [executor, waiter] { executor->Post([waiter] { waiter->Fire(false); }); });
      saw_context_signal_ = saw_context_signal_ && ctx.Cancellation() == signal && signal;
      changed_.notify_all();
    });
    if (cancelled) {
      ctx.String(503, "text/plain", "cancelled");
    } else {
      ctx.String(200, "text/plain", "held");
    }
    std::lock_guard lock(mutex_);
    ++(cancelled ? cancelled_ : released_);
    changed_.notify_all();
  }

  // Waits until `count` holds have started in all; false after a few seconds.
  bool WaitStarted(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return releases_.size() >= count; });
  }
  // Waits until `count` holds have ended by cancellation.
  bool WaitCancelled(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled_ >= count; });
  }
  // Ends every hold started so far that was not cancelled.
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    for (auto& release : releases_) release();
  }
  [[nodiscard]] int cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Whether every hold found the same signal on its context and in its Task.
  [[nodiscard]] bool SawContextSignal() {
    std::lock_guard lock(mutex_);
    return saw_context_signal_;
  }

 private:
  // Resumed once: by the release or by the cancellation, whichever comes first.
  struct Waiter {
    std::function<void(bool)> resume;
    bool done = false;
    void Fire(bool cancelled) {
      if (std::exchange(done, true)) return;
      resume(cancelled);
    }
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> releases_;
  int cancelled_ = 0;
  int released_ = 0;
  bool saw_context_signal_ = true;
};

}  // namespace tarnwick::web
