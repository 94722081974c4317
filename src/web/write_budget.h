#pragma once

// Internal to the web layer: brings in Asio.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>  // before Asio: its coroutine support uses std::exchange
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tarnwick::web {

// What a connection whose answer waits for its client gives the budget: a way to drop it.
class WaitingWriter {
 public:
  // Called on the writer's own thread: the answer is given up and the connection closes.
  virtual void DropAnswer() = 0;

 protected:
  ~WaitingWriter() = default;
};

// A bound on the memory of answers that wait for their clients, across every connection of a
// server. An answer counts from the first write that the kernel did not take whole (a small
// answer sent by its first write never comes here) until it is written or given up, with its
// whole size, since its buffer stays resident until then. When an answer that joins brings the
// total over the limit, the answers that have waited longest without their client reading any of
// them are dropped, their connections closed, until the rest fit. The answer that joins is never
// dropped for itself: a client that reads gets what it asked for, even when that alone is larger
// than the limit; the next one to join finds it dropped once it stalls.
class WriteBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // One waiting answer. Made and given back on the writer's thread; the budget reads its time of
  // progress from other threads.
  class Entry {
   public:
    Entry(WaitingWriter& writer, boost::asio::io_context::executor_type executor, std::size_t bytes)
        : writer_(&writer), executor_(executor), bytes_(bytes) {
      Progress();
    }
    // The client took another piece.
    void Progress() noexcept {
      last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

   private:
    friend class WriteBudget;
    WaitingWriter* writer_;  // cleared when the answer leaves; read on the writer's thread only
    boost::asio::io_context::executor_type executor_;
    std::size_t bytes_;
    std::atomic<Clock::rep> last_progress_{0};
    bool dropping_ = false;  // under the budget's mutex
  };

  explicit WriteBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}

  // An answer of `bytes` waits for its client from now on.
  [[nodiscard]] std::shared_ptr<Entry> Join(WaitingWriter& writer,
                                            boost::asio::io_context::executor_type executor,
                                            std::size_t bytes);
  // The answer is written, failed or dropped: it no longer counts. On the writer's thread.
  void Leave(std::shared_ptr<Entry>& entry);

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

  // Large answer buffers that connections keep for their next request share a quarter of the
  // limit: TryKeep takes `bytes` of it, or nothing when they do not fit, and ReleaseKept gives
  // them back. Lock-free; called only when a kept buffer's size changes.
  [[nodiscard]] bool TryKeep(std::size_t bytes) noexcept {
    if (kept_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_ / 4) return true;
    kept_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  void ReleaseKept(std::size_t bytes) noexcept {
    if (bytes > 0) kept_.fetch_sub(bytes, std::memory_order_relaxed);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> kept_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> waiting_;
  std::size_t counted_ = 0;  // bytes of the waiting answers not being dropped
};

// The limit from TARNWICK_WRITE_BUDGET_MB (MiB); by default 256 MiB, but at most a quarter of the
// memory the process may use (its cgroup's memory.max, or the machine's memory).
[[nodiscard]] std::size_t WriteBudgetFromEnvironment();

}  // namespace tarnwick::web
