#pragma once

// One statement on its way through the pool. Internal to the database layer.
#include <chrono>
#include <coroutine>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/database.h"
#include "utils/error.h"

namespace tarnwick::db {

using Clock = std::chrono::steady_clock;

// Which connections a statement may share. Lookups by key answer in well under a millisecond
// and take no row locks, so they are pipelined freely. Writes by key (INSERT, UPDATE or DELETE
// with parameters, and locking reads) may wait on a row lock that another session holds, so they
// are pipelined only with each other, on at most half of the pool's connections at once, so that
// lookups always have some; a connection whose oldest statement has run past the stall limit
// takes no more, so a held lock holds up only the few sent right behind the write that waits on
// it. Everything else runs on a connection of its own, with nothing sent behind it: a statement
// without parameters can read or change a whole table, and DDL, BEGIN or SET may change the
// session for whatever follows. It counts against the same half of the pool as the writes.
enum class Lane { kLookup, kWrite, kOwn };

[[nodiscard]] Lane LaneOf(std::string_view sql, std::size_t param_count) noexcept;

// Lives in the frame of the coroutine that waits for it; the pool and a connection refer to it
// until they hand it its outcome and resume it.
struct Statement {
  std::string_view sql;
  std::span<const std::string_view> params;
  Lane lane = Lane::kLookup;
  Clock::time_point deadline;
  std::coroutine_handle<> waiting;
  std::optional<Result<QueryResult>> outcome;
};

}  // namespace tarnwick::db

namespace tarnwick::db {

// "10s", "1.5s", "0.25s": a duration as the time-out texts show it.
[[nodiscard]] std::string SecondsText(std::chrono::milliseconds duration);

}  // namespace tarnwick::db
