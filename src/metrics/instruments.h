#pragma once

// The service's own metrics: what the web, database and hashing layers count, each with a call
// of a line. Nothing is recorded until Enable() (the operators' listener is switched on), so a
// server without it pays one relaxed load per hook.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace tarnwick::metrics {

// The process's registry, with the families below.
[[nodiscard]] Registry& Global();

namespace detail {
inline std::atomic<bool> enabled{false};
}  // namespace detail
[[nodiscard]] inline bool Enabled() noexcept {
  return detail::enabled.load(std::memory_order_relaxed);
}
void Enable() noexcept;

using Duration = std::chrono::steady_clock::duration;

// -- web
// One answered request: `route` is the matched pattern ("" when nothing matched, a redirect
// included); `method` the request's, folded to "other" when it is not one of the usual ones.
void CountRequest(std::string_view route, std::string_view method, int status, Duration took);
// A create answered with the first answer of an earlier request that carried the same key.
void CountIdempotentReplay();
enum class TimeLimit { kHeader, kBody, kWrite, kIdle };
// A connection closed because a phase outlived its limit.
void CountTimeLimitClose(TimeLimit limit);
// An answer given up, and its connection closed, to keep the answers waiting for their clients
// within the memory budget.
void CountAnswerDropped();
enum class Listener { kApi, kOperators };
// A connection waiting for a request closed to make room for a new one (the connection cap or
// the descriptor limit reached).
void CountClosedForRoom(Listener listener);

// -- database
enum class Outcome { kOk, kError, kTimeout, kCancelled };
// One statement's end; the statement's name is made from its text (verb, table and the first
// column of its condition: "select_mst_todos_by_id").
void CountStatement(std::string_view sql, Outcome outcome, Duration took);
template <class T>
void CountStatement(std::string_view sql, const Result<T>& outcome, Duration took) {
  if (!Enabled()) return;
  Outcome kind = Outcome::kOk;
  if (!outcome) {
    kind = outcome.error().kind == ErrorKind::kTimedOut    ? Outcome::kTimeout
           : outcome.error().kind == ErrorKind::kCancelled ? Outcome::kCancelled
                                                           : Outcome::kError;
  }
  CountStatement(sql, kind, took);
}
// A pooled connection dropped (broken, silent, ended by the server); it is replaced on demand.
void CountConnectionReplaced();
// A pooled connection closed because its server no longer took writes (a standby, or switched to
// read-only).
void CountReadOnlyClose();
// One attempt to open a connection (every host of a list tried counts as one attempt).
enum class ConnectOutcome { kOk, kFailed, kTimeout };
void CountConnectAttempt(ConnectOutcome outcome);

// The gauges of one io thread's database pool, published by the pool after it has dispatched.
class PoolGauges {
 public:
  PoolGauges();
  ~PoolGauges();
  PoolGauges(const PoolGauges&) = delete;
  PoolGauges& operator=(const PoolGauges&) = delete;

  // `connections` hold pointers to objects with InFlight(); `queues` are containers of waiting
  // statements.
  template <class Connections, class Queues>
  void Publish(const Connections& connections, int connecting, const Queues& queues) {
    if (!Enabled()) return;
    int busy = 0;
    for (const auto& connection : connections) busy += connection->InFlight() > 0 ? 1 : 0;
    std::size_t waiting = 0;
    for (const auto& queue : queues) waiting += queue.size();
    Set(static_cast<int>(connections.size()) - busy, busy, connecting, static_cast<int>(waiting));
  }

 private:
  void Set(int idle, int busy, int connecting, int waiting) noexcept;
  struct Gauges;
  std::unique_ptr<Gauges> gauges_;
};

// -- password hashing
void CountHashJob(Duration took);  // queued to finished
void CountHashRefused();
void CountHashDropped();  // withdrawn from the queue because its client left

class QueueDepthGauge {
 public:
  QueueDepthGauge();
  ~QueueDepthGauge();
  QueueDepthGauge(const QueueDepthGauge&) = delete;
  QueueDepthGauge& operator=(const QueueDepthGauge&) = delete;
  void Set(std::size_t depth) noexcept;

 private:
  std::unique_ptr<Registry::LiveGauge> gauge_;
};

// "verb[_table][_by_column]" from a statement's text, lower case.
[[nodiscard]] std::string StatementName(std::string_view sql);

}  // namespace tarnwick::metrics
