#include "db/database.h"

#include <libpq-fe.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/cpus.h"
#include "base/setting.h"
#include "db/pool.h"
#include "runtime/io_runtime.h"

namespace tarnwick::db {

// Takes ownership: Deleter passes the result to PQclear, after which views returned by Value and
// ColumnName dangle.
QueryResult::QueryResult(pg_result* result) : result_(result) {}

void QueryResult::Deleter::operator()(pg_result* result) const noexcept { PQclear(result); }

int QueryResult::Rows() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }

int QueryResult::Columns() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

// Value gives an empty view for NULL as well as for an empty string, so only this call tells them
// apart.
bool QueryResult::IsNull(int row, int column) const noexcept {
  return !result_ || PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view QueryResult::Value(int row, int column) const noexcept {
  if (!result_) return {};
  // Text results: the length excludes the terminating NUL libpq adds.
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::string_view QueryResult::ColumnName(int column) const noexcept {
  if (!result_) return {};
  // PQfname returns null for a column out of range, and a string_view must not be built from a
  // null pointer.
  const char* name = PQfname(result_.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// libpq gives the count as text: "3" after an update of three rows, an empty string for a command
// without a count, such as CREATE TABLE. The whole text must parse, so the latter fails rather
// than passing for 0.
Result<long long> QueryResult::AffectedRows() const {
  const char* text = result_ ? PQcmdTuples(result_.get()) : "";
  const std::size_t length = std::strlen(text);
  long long count = 0;
  const auto [end, error] = std::from_chars(text, text + length, count);
  if (length == 0 || error != std::errc() || end != text + length) {
    return Fail("the statement reports no affected-row count");
  }
  return count;
}

namespace {

// Each handle gets a number that is never reused, so a thread's cached pool of a destroyed
// handle can never be mistaken for one of a new handle at the same address.
std::atomic<std::uint64_t> next_database_id{1};

struct CachedPool {
  std::uint64_t database_id = 0;
  Pool* pool = nullptr;
};
// The pool the calling thread used last. A thread runs statements on one handle in practice, so
// this spares the mutex on every statement after the first.
thread_local CachedPool cached_pool;

class postgresDatabase final : public Database {
 public:
  postgresDatabase(ConnectionSettings settings, PoolOptions options)
      : id_(next_database_id.fetch_add(1, std::memory_order_relaxed)),
        settings_(std::move(settings)),
        options_(options),
        gate_(std::make_shared<ConnectGate>(
            GateOptions{.max_connections = options.max_connections,
                        .backoff_first = std::chrono::milliseconds(25),
                        .backoff_max = options.backoff_max})) {}

  Task<Result<QueryResult>> Query(std::string_view sql,
                                  std::span<const std::string_view> params) const override {
    // sql and params are views that are not copied here, so the caller keeps their text alive
    // while awaiting.
    Pool* pool = PoolOfThisThread();
    if (pool == nullptr) co_return Fail("database statements must run on an io thread");
    co_return co_await pool->Run(sql, params);
  }

  Task<Status> CheckWritable(std::chrono::milliseconds max_wait) const override {
    if (auto waited = LongestWait(); waited > max_wait) {
      co_return Fail("every connection is busy: statements have waited over " +
                     SecondsText(max_wait));
    }
    // A standby answers reads; only a server that takes writes will do. transaction_read_only
    // follows default_transaction_read_only, and a hot standby forces it on.
    auto answered = co_await Query(
        "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only')::boolean", {});
    if (!answered) co_return Fail(std::move(answered).error());
    if (answered->Rows() != 1 || answered->Value(0, 0) != "f") {
      co_return Fail("the server is read-only");
    }
    co_return Status{};
  }

 private:
  Pool* PoolOfThisThread() const {
    if (cached_pool.database_id == id_) return cached_pool.pool;
    boost::asio::io_context* io = runtime::CurrentIoContext();
    if (io == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    std::unique_ptr<Pool>& pool = pools_[io];
    if (!pool) pool = std::make_unique<Pool>(*io, settings_, options_, gate_);
    cached_pool = CachedPool{.database_id = id_, .pool = pool.get()};
    return pool.get();
  }

  // How long the oldest statement still queued in any pool has waited.
  Clock::duration LongestWait() const {
    const Clock::time_point now = Clock::now();
    Clock::duration longest{};
    std::lock_guard lock(mutex_);
    for (const auto& [io, pool] : pools_) {
      const Clock::time_point since = pool->WaitingSince();
      if (since != Clock::time_point{}) longest = std::max(longest, now - since);
    }
    return longest;
  }

  const std::uint64_t id_;
  const ConnectionSettings settings_;
  const PoolOptions options_;
  const std::shared_ptr<ConnectGate> gate_;
  mutable std::mutex mutex_;
  mutable std::map<boost::asio::io_context*, std::unique_ptr<Pool>> pools_;
};

}  // namespace

PoolOptions PoolOptionsFromEnvironment() {
  PoolOptions options;
  if (auto size = PositiveSetting<int>("TARNWICK_DB_POOL_SIZE"))
    options.connections_per_thread = *size;
  if (SwitchedOff("TARNWICK_DB_PREPARE")) options.prepare_statements = false;
  if (auto depth = PositiveSetting<int>("TARNWICK_DB_PIPELINE_DEPTH"))
    options.pipeline_depth = *depth;
  if (SwitchedOff("TARNWICK_DB_PIPELINE")) options.pipeline_depth = 1;
  if (auto writers = PositiveSetting<int>("TARNWICK_DB_WRITE_CONNECTIONS")) {
    options.write_connections = *writers;
  }
  if (auto stall = PositiveSetting<int>("TARNWICK_DB_PIPELINE_STALL_MS")) {
    options.stall_after = std::chrono::milliseconds(*stall);
  }
  if (auto timeout = SecondsSetting("TARNWICK_DB_TIMEOUT"); timeout && timeout->count() > 0) {
    options.timeout = *timeout;
  }
  options.lock_timeout = options.timeout / 2;
  if (auto lock_timeout = SecondsSetting("TARNWICK_DB_LOCK_TIMEOUT"))
    options.lock_timeout = *lock_timeout;
  if (auto cap = PositiveSetting<int>("TARNWICK_DB_MAX_CONNECTIONS")) {
    // Shared out: each io thread's pool gets its part (at least one), so that a busy thread
    // cannot take the whole budget from the others; the cap over all pools holds regardless.
    options.max_connections = *cap;
    const int threads = static_cast<int>(std::max(1U, IoThreadCount()));
    const int share = std::max(1, (*cap + threads - 1) / threads);
    options.connections_per_thread = std::min(options.connections_per_thread, share);
  }
  if (auto idle = SecondsSetting("TARNWICK_DB_IDLE_TIMEOUT")) options.idle_timeout = *idle;
  if (auto keep = PositiveSetting<int>("TARNWICK_DB_KEEP_IDLE")) options.keep_idle = *keep;
  if (auto backoff = SecondsSetting("TARNWICK_DB_BACKOFF_MAX"); backoff && backoff->count() > 0) {
    options.backoff_max = *backoff;
  }
  return options;
}

Result<std::shared_ptr<Database>> Open(std::string_view driver, ConnectionSettings settings) {
  return Open(driver, std::move(settings), PoolOptionsFromEnvironment());
}

Result<std::shared_ptr<Database>> Open(std::string_view driver, ConnectionSettings settings,
                                       PoolOptions options) {
  if (driver != "postgres") {
    return Fail("unsupported database driver \"" + std::string(driver) + "\"");
  }
  if (options.connections_per_thread < 1) options.connections_per_thread = 1;
  if (options.pipeline_depth < 1) options.pipeline_depth = 1;
  if (options.timeout.count() <= 0) options.timeout = PoolOptions{}.timeout;
  if (options.backoff_max.count() <= 0) options.backoff_max = PoolOptions{}.backoff_max;
  return std::make_shared<postgresDatabase>(std::move(settings), options);
}

}  // namespace tarnwick::db
