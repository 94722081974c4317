#pragma once

// The connections of one io thread. Internal to the database layer: callers use Database.
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <utility>  // before Asio
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "db/connect_gate.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/statement.h"
#include "metrics/instruments.h"
#include "runtime/task.h"

namespace tarnwick::db {

// Every member runs on the thread of `io`, so nothing here is locked. Statements wait in two
// queues (lookups; the rest); once per turn of the loop (and whenever answers free room) they go to
// the connection of their lane with the most in flight that is below the depth limit and not
// stalled, behind statements already sent there, and to an idle one only when no such connection
// is left. Up to `connections_per_thread` connections exist at once, counting one being opened,
// and only as many as the handle's gate allows over all pools.
class Pool final : public ConnectionOwner {
 public:
  Pool(boost::asio::io_context& io, ConnectionSettings settings, PoolOptions options,
       std::shared_ptr<ConnectGate> gate);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] Task<Result<QueryResult>> Run(std::string_view sql,
                                              std::span<const std::string_view> params);

  void OnAnswered(Connection& connection) override;
  void OnEnded(Connection& connection) override;
  // Takes the outcome of a connection attempt that Grow started.
  void Adopt(Result<std::shared_ptr<Connection>> opened);

  // Since when the oldest statement still queued has waited (every connection it may use was
  // busy, or none could be opened); time_point{} when none waits. Read from any thread.
  [[nodiscard]] Clock::time_point WaitingSince() const noexcept {
    return Clock::time_point(Clock::duration(waiting_since_.load(std::memory_order_relaxed)));
  }

 private:
  struct Enqueue;

  void Add(Statement& statement);
  // Takes `statement` out of its queue; false when it has left it already.
  bool Withdraw(Statement& statement);
  void ScheduleDispatch();
  void Dispatch();
  // The connection that should carry a statement of `lane` now, or nullptr.
  Connection* Choose(Lane lane, Clock::time_point now);
  void Grow(Clock::time_point now);
  void FailQueued(const Error& error);
  void PublishWaiting() noexcept;
  // Closes idle connections beyond the floor that have not been used for the idle time-out;
  // returns when the next one would be due, or time_point::max().
  Clock::time_point CloseIdle(Clock::time_point now);
  void ArmTimer(Clock::time_point at);
  void OnTimer();

  boost::asio::io_context& io_;
  const ConnectionSettings settings_;
  const PoolOptions options_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // Lookups, then writes and statements of their own; each in arrival order.
  std::array<std::deque<Statement*>, 2> queued_;
  LaneCache lanes_;
  int connecting_ = 0;
  // A connection attempt failed while others were open (the server's connection limit, most
  // likely): statements wait for the open ones until one of them ends or the pool falls idle.
  bool growth_blocked_ = false;
  bool dispatch_posted_ = false;
  const std::shared_ptr<ConnectGate> gate_;
  // No attempt before this (backoff, or a spent budget); while the database is known to be
  // unreachable, statements of a pool without connections fail at once with `down_error_`.
  Clock::time_point grow_after_{};
  std::optional<Error> down_error_;
  bool closing_idle_ = false;
  std::atomic<Clock::rep> waiting_since_{0};
  boost::asio::steady_timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  // Lets posted work and connection attempts that outlive the pool see that it is gone.
  std::shared_ptr<Pool*> self_;
  metrics::PoolGauges gauges_;
};

}  // namespace tarnwick::db
