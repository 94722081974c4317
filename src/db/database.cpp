/*
 * Runs PostgreSQL statements through connection pools, one per handle and io thread, and wraps
 * libpq's results for reading. Open checks the driver name, corrects unusable options and builds a
 * handle; no pool exists until the first Query on an io thread. Query finds the calling thread's
 * pool and awaits its Run, so threads share the handle and its mutex-guarded pool map, but not a
 * pool.
 */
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
  // Relaxed order is enough, since only the uniqueness of the number matters.
  postgresDatabase(ConnectionSettings settings, PoolOptions options)
      : id_(next_database_id.fetch_add(1, std::memory_order_relaxed)),
        settings_(std::move(settings)),
        options_(options) {}

  Task<Result<QueryResult>> Query(std::string_view sql,
                                  std::span<const std::string_view> params) const override {
    // sql and params are views that are not copied here, so the caller keeps their text alive
    // while awaiting.
    Pool* pool = PoolOfThisThread();
    if (pool == nullptr) co_return Fail("database statements must run on an io thread");
    co_return co_await pool->Run(sql, params);
  }

 private:
  Pool* PoolOfThisThread() const {
    // Ids start at 1, so the initial cached id of 0 matches no handle.
    if (cached_pool.database_id == id_) return cached_pool.pool;
    boost::asio::io_context* io = runtime::CurrentIoContext();
    if (io == nullptr) return nullptr;
    // The lock covers the map only. Entries are never removed while the handle lives, so the
    // pointer stays good after unlocking.
    std::lock_guard lock(mutex_);
    std::unique_ptr<Pool>& pool = pools_[io];
    if (!pool) pool = std::make_unique<Pool>(*io, settings_, options_);
    cached_pool = CachedPool{.database_id = id_, .pool = pool.get()};
    return pool.get();
  }

  const std::uint64_t id_;
  const ConnectionSettings settings_;
  const PoolOptions options_;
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
  // Read after the depth, so switching the pipeline off wins over any configured depth.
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
  // Must follow the timeout's own setting: 8 s there gives 4 s here, unless the next setting
  // replaces it.
  options.lock_timeout = options.timeout / 2;
  if (auto lock_timeout = SecondsSetting("TARNWICK_DB_LOCK_TIMEOUT"))
    options.lock_timeout = *lock_timeout;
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
  // Options can also come directly from a caller, so the limits are enforced here; lock_timeout is
  // passed on unchanged.
  if (options.connections_per_thread < 1) options.connections_per_thread = 1;
  if (options.pipeline_depth < 1) options.pipeline_depth = 1;
  if (options.timeout.count() <= 0) options.timeout = PoolOptions{}.timeout;
  return std::make_shared<postgresDatabase>(std::move(settings), options);
}

}  // namespace tarnwick::db
