#pragma once

// What the pools of one database handle share: the instance's connection budget, and whether the
// database is known to be unreachable. Internal to the database layer.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "db/statement.h"

namespace tarnwick::db {

struct GateOptions {
  int max_connections = 0;  // open or being opened, over all pools; 0: no cap
  std::chrono::milliseconds backoff_first{25};
  std::chrono::milliseconds backoff_max{500};
};

// Asked only when a pool wants one more connection and told when one ends, never per statement.
// After a failed attempt by a pool that had no connection (the database unreachable, not merely
// full), further attempts wait with exponential backoff and jitter; until the next is due, pools
// without a connection fail their statements at once with the last attempt's error, and only one
// attempt runs at a time in the whole instance.
class ConnectGate {
 public:
  enum class Verdict {
    kGo,    // open one; it holds a place in the budget until Failed or Released
    kWait,  // the budget is spent: ask again at `retry_at`
    kDown,  // the database is unreachable and no attempt is due before `retry_at`
  };
  struct Permit {
    Verdict verdict = Verdict::kGo;
    Clock::time_point retry_at{};
    std::optional<Error> error;  // kDown: the last attempt's failure
  };

  explicit ConnectGate(GateOptions options);

  [[nodiscard]] Permit Ask(Clock::time_point now);
  void Succeeded();
  // The attempt failed; `outage` when its pool had no open connection. Returns when the next
  // attempt is due (now, when no outage is known).
  Clock::time_point Failed(const Error& error, bool outage, Clock::time_point now);
  // An open connection has ended.
  void Released();

 private:
  const GateOptions options_;
  std::mutex mutex_;
  int held_ = 0;
  int failures_ = 0;      // in a row, during an outage
  bool probing_ = false;  // the attempt of an outage is in flight
  Clock::time_point next_attempt_{};
  std::optional<Error> last_error_;
  std::uint64_t random_;
};

}  // namespace tarnwick::db
