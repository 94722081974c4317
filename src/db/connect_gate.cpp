#include "db/connect_gate.h"

#include <algorithm>

namespace tarnwick::db {
namespace {

// While the budget is spent, a pool without a connection looks again this often; one that ends
// elsewhere frees a place without telling anyone.
constexpr std::chrono::milliseconds kBudgetRetry{50};

}  // namespace

ConnectGate::ConnectGate(GateOptions options)
    : options_(options),
      // Seeded from the clock, so that instances started together draw different delays.
      random_(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) | 1U) {}

ConnectGate::Permit ConnectGate::Ask(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (failures_ > 0) {
    // One attempt at a time finds out whether the database is back; everyone else learns the
    // last answer at once instead of starting an attempt of their own.
    if (probing_ || now < next_attempt_) {
      return Permit{.verdict = Verdict::kDown,
                    .retry_at = std::max(next_attempt_, now + options_.backoff_first),
                    .error = last_error_};
    }
    probing_ = true;
  }
  if (options_.max_connections > 0 && held_ >= options_.max_connections) {
    probing_ = false;
    return Permit{.verdict = Verdict::kWait, .retry_at = now + kBudgetRetry, .error = {}};
  }
  ++held_;
  return Permit{};
}

void ConnectGate::Succeeded() {
  std::lock_guard lock(mutex_);
  probing_ = false;
  failures_ = 0;
  last_error_.reset();
}

Clock::time_point ConnectGate::Failed(const Error& error, bool outage, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  --held_;
  probing_ = false;
  if (!outage) return failures_ > 0 ? next_attempt_ : now;
  // Exponential with "equal jitter": half the step for sure, the other half at random, so that
  // the instances behind one balancer do not come back in step.
  const int doublings = std::min(failures_, 20);
  ++failures_;
  const auto step = std::min<std::chrono::milliseconds>(
      options_.backoff_max, options_.backoff_first * (1LL << doublings));
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  const auto half = std::max<std::int64_t>(1, step.count() / 2);
  const auto jitter = static_cast<std::int64_t>(random_ % static_cast<std::uint64_t>(half));
  next_attempt_ = now + std::chrono::milliseconds(step.count() - half + jitter);
  last_error_ = error;
  return next_attempt_;
}

void ConnectGate::Released() {
  std::lock_guard lock(mutex_);
  --held_;
}

}  // namespace tarnwick::db
