#include "web/phase_timer.h"

#include <boost/asio/steady_timer.hpp>

namespace tarnwick::web {

struct PhaseTimer::State {
  State(boost::asio::io_context::executor_type executor, std::function<void()> callback)
      : timer(executor), on_expiry(std::move(callback)) {}

  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;  // cleared when the owner goes
  Clock::duration limit{0};
  Clock::time_point deadline = Clock::time_point::max();
  unsigned generation = 0;  // of the one wait that counts; cancelled waits carry older ones
  bool waiting = false;
  bool expired = false;

  // Waits for `deadline`, unless a wait for an earlier time is already pending: that one, when
  // it fires, waits again.
  static void Schedule(const std::shared_ptr<State>& self) {
    if (self->waiting && self->timer.expiry() <= self->deadline) return;
    self->timer.expires_at(self->deadline);
    self->waiting = true;
    unsigned generation = ++self->generation;
    self->timer.async_wait([self, generation](const boost::system::error_code& /*ec*/) {
      if (!self->on_expiry || generation != self->generation) return;
      self->waiting = false;
      if (self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) {
        Schedule(self);
        return;
      }
      self->expired = true;
      self->deadline = Clock::time_point::max();
      self->on_expiry();
    });
  }
};

PhaseTimer::PhaseTimer(boost::asio::io_context::executor_type executor,
                       std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

// Cancelling throws only when the reactor itself fails; ending the process then is right.
PhaseTimer::~PhaseTimer() {  // NOLINT(bugprone-exception-escape)
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

void PhaseTimer::Start(Clock::duration limit) {
  State& state = *state_;
  state.limit = limit;
  state.expired = false;
  if (limit == Clock::duration::zero()) {
    state.deadline = Clock::time_point::max();
    return;
  }
  state.deadline = Clock::now() + limit;
  State::Schedule(state_);
}

void PhaseTimer::Progress() {
  if (state_->limit != Clock::duration::zero() && !state_->expired) {
    state_->deadline = Clock::now() + state_->limit;
  }
}

void PhaseTimer::Stop() {
  state_->limit = Clock::duration::zero();
  state_->deadline = Clock::time_point::max();
}

bool PhaseTimer::Expired() const noexcept { return state_->expired; }

}  // namespace tarnwick::web
