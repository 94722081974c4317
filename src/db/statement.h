#pragma once

// One statement on its way through the pool. Internal to the database layer.
#include <chrono>
#include <coroutine>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "db/database.h"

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

// Hashes owned texts and views of them alike, so that maps keyed by statement text are searched
// without copying the text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// LaneOf, read once per statement text: callers pass the same constant texts over and over.
// Keeps up to `capacity` texts; texts past that are read on every call, so that texts built on
// the fly cannot grow it without end.
class LaneCache {
 public:
  explicit LaneCache(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] Lane Of(std::string_view sql, std::size_t param_count);

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, Lane, TextHash, std::equal_to<>> lanes_;  // with parameters
};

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
