#pragma once

// One statement on its way through the pool. Internal to the database layer.
#include <chrono>
#include <coroutine>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/database.h"

namespace tarnwick::db {

using Clock = std::chrono::steady_clock;

// Which connections a statement may share. Lookups by key answer in well under a millisecond
// and take no row locks, so they are pipelined freely. Everything else runs on a connection of its
// own, with nothing sent behind it: a write can wait on a row lock that another session holds, a
// statement without parameters can read a whole table, and DDL, BEGIN or SET may change the
// session for whatever follows. At most half of the pool's connections carry such statements at
// once, so that lookups always have some.
enum class Lane { kLookup, kOwn };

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
