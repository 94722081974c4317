#pragma once

// Internal to the web layer: brings in Asio.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/io_context.hpp>

namespace tarnwick::web {

// The time limit of a connection's current phase (reading a head, a body, writing, idling). One
// timer per connection: starting a phase or recording progress only moves a deadline, and the
// timer, when it fires early, waits again for the later deadline. A busy keep-alive connection
// thus costs one timer wake-up per limit, not a timer operation per read or write.
class PhaseTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_expiry` runs on the executor's thread when a phase outlives its limit.
  PhaseTimer(boost::asio::io_context::executor_type executor, std::function<void()> on_expiry);
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

  // Starts a phase that may last `limit` from now; zero means no limit.
  void Start(Clock::duration limit);
  // The phase made progress: its limit counts again from now.
  void Progress();
  // No limit until the next Start.
  void Stop();
  // Whether the last phase ran out (and `on_expiry` ran).
  [[nodiscard]] bool Expired() const noexcept;

 private:
  struct State;
  // Shared with the timer's pending wait, which may complete after the owner is gone.
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::web
