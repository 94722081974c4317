#include "db/pool.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace tarnwick::db {
namespace {

constexpr std::string_view kCancelled = "cancelled before the statement was sent";

// Statement texts whose lanes a pool remembers; the service has a dozen.
constexpr std::size_t kMaxCachedLanes = 256;

// Writes and statements of their own wait in one queue, in arrival order: a statement of its own
// needs an idle connection, and writes that kept joining pipelines ahead of it would never leave
// it one. While it waits at the front, the write connections drain.
std::size_t QueueIndex(Lane lane) noexcept { return lane == Lane::kLookup ? 0 : 1; }

// Opens one connection for the pool behind `self`; copies what it needs, since the pool may be
// gone by the time the server answers.
Task<void> OpenFor(boost::asio::io_context& io, ConnectionSettings settings, ConnectOptions options,
                   std::weak_ptr<Pool*> self) {
  Pool* pool = *self.lock();
  auto opened = co_await Connection::Open(io, settings, options, *pool);
  if (auto alive = self.lock()) (*alive)->Adopt(std::move(opened));
}

}  // namespace

struct Pool::Enqueue {
  Pool& pool;
  Statement& statement;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    statement.waiting = handle;
    pool.Add(statement);
  }
  void await_resume() const noexcept {}
};

Pool::Pool(boost::asio::io_context& io, ConnectionSettings settings, PoolOptions options,
           std::shared_ptr<ConnectGate> gate)
    : io_(io),
      settings_(std::move(settings)),
      options_(options),
      lanes_(kMaxCachedLanes),
      gate_(std::move(gate)),
      timer_(io),
      self_(std::make_shared<Pool*>(this)) {}

Pool::~Pool() {
  self_.reset();
  for (auto& connection : std::vector(connections_)) {
    connection->End(NewError("the database handle was closed"));
  }
}

Task<Result<QueryResult>> Pool::Run(std::string_view sql,
                                    std::span<const std::string_view> params) {
  // libpq reads text parameters up to their NUL; a NUL inside a value would cut it short
  // without anyone noticing, so such a value is refused.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].find('\0') != std::string_view::npos) {
      co_return Fail("parameter $" + std::to_string(i + 1) +
                     " contains a NUL byte, which a text value cannot hold");
    }
  }
  CancellationSignal* signal = co_await CurrentCancellation();
  if (signal != nullptr && signal->Raised())
    co_return Fail(std::string(kCancelled), ErrorKind::kCancelled);
  Statement statement{.sql = sql,
                      .params = params,
                      .lane = lanes_.Of(sql, params.size()),
                      .deadline = Clock::now() + options_.timeout,
                      .waiting = {},
                      .outcome = {}};
  // Only a statement still in a queue gives up its place; one already sent runs to its end.
  CancellationSignal::Registration registration(signal, [this, &statement] {
    if (Withdraw(statement)) {
      CompleteLater(io_, statement, Fail(std::string(kCancelled), ErrorKind::kCancelled));
    }
  });
  co_await Enqueue{*this, statement};
  metrics::CountStatement(sql, *statement.outcome,
                          Clock::now() - statement.deadline + options_.timeout);
  co_return std::move(*statement.outcome);
}

void Pool::Add(Statement& statement) {
  queued_[QueueIndex(statement.lane)].push_back(&statement);
  ArmTimer(statement.deadline);
  ScheduleDispatch();
}

bool Pool::Withdraw(Statement& statement) {
  auto& queue = queued_[QueueIndex(statement.lane)];
  auto found = std::find(queue.begin(), queue.end(), &statement);
  if (found == queue.end()) return false;
  queue.erase(found);
  PublishWaiting();
  return true;
}

void Pool::ScheduleDispatch() {
  if (dispatch_posted_) return;
  dispatch_posted_ = true;
  // Posted, so that every statement that arrives during this turn of the loop leaves in the
  // same write.
  boost::asio::post(io_, [self = std::weak_ptr(self_)] {
    if (auto alive = self.lock()) {
      (*alive)->dispatch_posted_ = false;
      (*alive)->Dispatch();
    }
  });
}

void Pool::OnAnswered(Connection&) { Dispatch(); }

void Pool::OnEnded(Connection& connection) {
  if (std::erase_if(connections_,
                    [&connection](const auto& held) { return held.get() == &connection; }) > 0) {
    gate_->Released();
  }
  if (connection.ServerTurnedReadOnly() && self_) {
    // Its idle siblings on the same server would take writes only to fail them: they go too.
    // Busy ones finish what they carry; a write among it retires them.
    std::vector<std::shared_ptr<Connection>> siblings;
    for (const auto& held : connections_) {
      if (held->InFlight() == 0 && held->Server() == connection.Server()) siblings.push_back(held);
    }
    for (const auto& sibling : siblings) {
      metrics::CountReadOnlyClose();
      sibling->End(NewError("the database server no longer takes writes"));
    }
  }
  growth_blocked_ = false;
  if (self_ && !closing_idle_) metrics::CountConnectionReplaced();
  if (self_) ScheduleDispatch();
}

Connection* Pool::Choose(Lane lane, Clock::time_point now) {
  const int depth = std::max(1, options_.pipeline_depth);
  // Writes and whole-table reads may wait long (a row lock, a large result): they never take
  // more than half of the connections, so that lookups always have some.
  const int writer_cap = options_.write_connections > 0
                             ? options_.write_connections
                             : std::max(1, options_.connections_per_thread / 2);
  int writers = 0;
  for (const auto& connection : connections_) {
    if (connection->InFlight() > 0 && connection->lane() != Lane::kLookup) ++writers;
  }
  while (true) {
    Connection* best = nullptr;
    for (const auto& held : connections_) {
      Connection& connection = *held;
      if (connection.Retiring()) continue;
      const int in_flight = connection.InFlight();
      if (in_flight == 0) {
        if (lane != Lane::kLookup && writers >= writer_cap) continue;
      } else if (lane == Lane::kOwn || connection.lane() != lane || in_flight >= depth ||
                 now - connection.OldestSent() > options_.stall_after) {
        continue;
      }
      // Packed: the busiest connection that may still take one, an idle one only when none
      // may. Fewer connections then carry the same statements in fewer writes, and each backend
      // reads several per wakeup; the depth and stall limits bound what waits behind them.
      if (best == nullptr || in_flight > best->InFlight()) best = &connection;
    }
    // An idle connection may have been ended by the server meanwhile; its goodbye is read now.
    if (best == nullptr || best->InFlight() > 0 || best->CheckIdle()) return best;
    best->End(NewError("the database ended the idle connection"));
  }
}

void Pool::Dispatch() {
  const Clock::time_point now = Clock::now();
  std::vector<Connection*> used;
  bool wanted_more = false;  // a statement found no idle connection
  for (auto& queue : queued_) {
    while (!queue.empty()) {
      Connection* connection = Choose(queue.front()->lane, now);
      if (connection == nullptr || connection->InFlight() > 0) wanted_more = true;
      if (connection == nullptr) break;
      Statement& statement = *queue.front();
      queue.pop_front();
      auto sent = connection->Send(statement, options_.prepare_statements);
      if (!sent) {
        // The connection has ended; the statement was not sent, but its server is in trouble.
        CompleteLater(io_, statement, std::unexpected(std::move(sent).error()));
        continue;
      }
      if (std::find(used.begin(), used.end(), connection) == used.end()) used.push_back(connection);
    }
  }
  for (Connection* connection : used) connection->Flush();

  const bool idle =
      std::ranges::all_of(queued_, [](const auto& q) { return q.empty(); }) &&
      std::ranges::all_of(connections_, [](const auto& c) { return c->InFlight() == 0; });
  if (idle) growth_blocked_ = false;
  const int slots = static_cast<int>(connections_.size()) + connecting_;
  if (wanted_more && connecting_ == 0 && !growth_blocked_ &&
      slots < options_.connections_per_thread) {
    if (now >= grow_after_) {
      Grow(now);
    } else if (connections_.empty() && down_error_) {
      // Known unreachable, and the next attempt is not due: nobody waits for it.
      FailQueued(*down_error_);
    }
  }
  PublishWaiting();
  gauges_.Publish(connections_, connecting_, queued_);
}

void Pool::Grow(Clock::time_point now) {
  ConnectGate::Permit permit = gate_->Ask(now);
  switch (permit.verdict) {
    case ConnectGate::Verdict::kGo: {
      ++connecting_;
      const ConnectOptions options{.timeout = options_.timeout,
                                   .lock_timeout = options_.lock_timeout,
                                   .require_writable = WritableServerRequired()};
      Spawn(OpenFor(io_, settings_, options, self_), [](std::exception_ptr) {});
      return;
    }
    case ConnectGate::Verdict::kWait:
      // The instance's budget is spent; the statements wait for a place, or their time-out.
      grow_after_ = permit.retry_at;
      ArmTimer(permit.retry_at);
      return;
    case ConnectGate::Verdict::kDown:
      grow_after_ = permit.retry_at;
      if (permit.error) down_error_ = std::move(permit.error);
      if (connections_.empty() && down_error_) FailQueued(*down_error_);
      return;
  }
}

void Pool::PublishWaiting() noexcept {
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& queue : queued_) {
    if (!queue.empty()) oldest = std::min(oldest, queue.front()->deadline - options_.timeout);
  }
  const Clock::rep since =
      oldest == Clock::time_point::max() ? 0 : oldest.time_since_epoch().count();
  waiting_since_.store(since, std::memory_order_relaxed);
}

Clock::time_point Pool::CloseIdle(Clock::time_point now) {
  if (options_.idle_timeout.count() <= 0) return Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::shared_ptr<Connection>> stale;
  std::size_t kept = connections_.size();
  for (const auto& connection : connections_) {
    if (kept <= static_cast<std::size_t>(options_.keep_idle)) break;
    if (connection->InFlight() > 0) continue;
    const Clock::time_point due = connection->LastUsed() + options_.idle_timeout;
    if (due <= now) {
      stale.push_back(connection);
      --kept;
    } else {
      next = std::min(next, due);
    }
  }
  closing_idle_ = true;
  for (const auto& connection : stale) connection->End(NewError("closed after idling"));
  closing_idle_ = false;
  return next;
}

void Pool::Adopt(Result<std::shared_ptr<Connection>> opened) {
  --connecting_;
  if (opened) {
    gate_->Succeeded();
    down_error_.reset();
    grow_after_ = {};
    connections_.push_back(std::move(*opened));
    connections_.back()->Start();
  } else if (!connections_.empty()) {
    // The server refused one more (too many clients, most likely) but serves the ones open.
    grow_after_ = gate_->Failed(opened.error(), false, Clock::now());
    growth_blocked_ = true;
  } else {
    // No attempt succeeds without a reachable server: everyone waiting learns why at once
    // rather than each trying again in turn, and the next attempt waits for its backoff.
    grow_after_ = gate_->Failed(opened.error(), true, Clock::now());
    down_error_ = opened.error();
    FailQueued(opened.error());
  }
  Dispatch();
}

void Pool::FailQueued(const Error& error) {
  for (auto& queue : queued_) {
    while (!queue.empty()) {
      Statement& statement = *queue.front();
      queue.pop_front();
      CompleteLater(io_, statement, std::unexpected(error));
    }
  }
  PublishWaiting();
}

void Pool::ArmTimer(Clock::time_point at) {
  if (at >= timer_at_) return;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = std::weak_ptr(self_)](const boost::system::error_code& error) {
    if (error) return;
    if (auto alive = self.lock()) (*alive)->OnTimer();
  });
}

void Pool::OnTimer() {
  timer_at_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  const std::string limit = SecondsText(options_.timeout);
  for (auto& queue : queued_) {
    while (!queue.empty() && queue.front()->deadline <= now) {
      Statement& statement = *queue.front();
      queue.pop_front();
      CompleteLater(io_, statement,
                    Fail("timeout: no database connection became free within " + limit,
                         ErrorKind::kTimedOut));
    }
  }
  // A connection that has not answered in time is closed with everything in flight on it: a
  // statement sent is never sent again.
  std::vector<std::shared_ptr<Connection>> late;
  for (const auto& connection : connections_) {
    if (connection->EarliestDeadline() <= now) late.push_back(connection);
  }
  for (const auto& connection : late) {
    connection->End(
        NewError("timeout: the database did not answer within " + limit, ErrorKind::kTimedOut));
  }
  Clock::time_point next = CloseIdle(now);
  bool waiting = false;
  for (const auto& queue : queued_) {
    if (!queue.empty()) next = std::min(next, queue.front()->deadline);
    waiting = waiting || !queue.empty();
  }
  for (const auto& connection : connections_) next = std::min(next, connection->EarliestDeadline());
  // Statements that waited for a place in the budget try again once it is due.
  if (waiting && grow_after_ > now) next = std::min(next, grow_after_);
  if (waiting) ScheduleDispatch();
  PublishWaiting();
  if (next != Clock::time_point::max()) ArmTimer(next);
}

}  // namespace tarnwick::db
