#pragma once

// Helpers for tests that hold worker threads at a known point.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tarnwick::test {

// Work that waits in Pass() until Open(); counts how many passed through it.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Pass() {
    arrived_.fetch_add(1);
    opened_.wait();
  }
  void Open() {
    if (!open_.exchange(true)) promise_.set_value();
  }
  [[nodiscard]] int Arrived() const { return arrived_.load(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::atomic<bool> open_{false};
  std::atomic<int> arrived_{0};
};

// Opens the gate when it goes out of scope: declared after the workers that wait at the gate, it
// lets them finish before they are joined, even when a test stops early.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& gate) : gate_(gate) {}
  ~OpenOnExit() { gate_.Open(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  Gate& gate_;
};

// Polls `done` until it holds or 10 s have passed; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwick::test
