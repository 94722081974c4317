#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/task.h"

struct pg_result;  // libpq's PGresult

namespace tarnwick::db {

// The connection settings; sent to libpq as keyword/value pairs, never formatted into one
// string, so no value can change another keyword. The TLS options are libpq's own: `sslmode`
// "disable" (no TLS) unless told otherwise; empty files leave libpq's defaults.
struct ConnectionSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode = "disable";
  std::string sslrootcert = {};
  std::string sslcert = {};
  std::string sslkey = {};
};

// A whole result in text form. Owns the libpq result.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* result);
  QueryResult(QueryResult&&) noexcept = default;
  QueryResult& operator=(QueryResult&&) noexcept = default;

  [[nodiscard]] int Rows() const noexcept;
  [[nodiscard]] int Columns() const noexcept;
  [[nodiscard]] bool IsNull(int row, int column) const noexcept;
  // The value's text; "" for NULL (check IsNull).
  [[nodiscard]] std::string_view Value(int row, int column) const noexcept;
  [[nodiscard]] std::string_view ColumnName(int column) const noexcept;
  // The affected-row count of a command; an error when the result carries none.
  [[nodiscard]] Result<long long> AffectedRows() const;

 private:
  struct Deleter {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Deleter> result_;
};

// The one pooled database handle. Connections are opened lazily, per io thread, up to a fixed
// number. Statements of different callers share them: while one is in flight, the next ones are
// sent behind it on the same connection (pipelined), each still its own transaction that fails
// alone. A statement waits for a connection and for its answer at most `timeout` together; a
// connection found broken or silent is dropped and replaced; a statement is never resent.
// Destroy the handle only after every statement has finished, and while the io threads it ran on
// still exist: its connections are registered with their loops. Drop the last reference on the
// io thread itself (or after its loop has stopped), never from another thread while it runs.
class Database {
 public:
  virtual ~Database() = default;

  // Sends `sql` with `params` as text parameters ($1, $2, ...) in one call on a pooled connection
  // and returns the whole result. Must be awaited on an io thread (runtime::IoThread). `sql` and
  // `params` must stay alive until the task finishes. Fails with the client's connection error or
  // the server's message for the statement, each as one line: a server error reads
  // "<severity>: <primary message> (SQLSTATE <code>)". Every statement commits on its own: a
  // connection that a statement leaves inside a transaction block is closed, not reused.
  // Fails with kind kTimedOut when the time-out runs out ("timeout: ..."), and with kCancelled
  // when the caller's cancellation signal is raised before the statement was sent.
  [[nodiscard]] virtual Task<Result<QueryResult>> Query(
      std::string_view sql, std::span<const std::string_view> params) const = 0;

  // Whether this handle can serve writes now, for a readiness check: fails when a statement of
  // any io thread has waited longer than `max_wait` for a connection (every one it may use is
  // busy, or none can be opened), when the database cannot be reached, or when the server it
  // reaches is read-only (in recovery, or default_transaction_read_only). Awaited on an io thread.
  [[nodiscard]] virtual Task<Status> CheckWritable(std::chrono::milliseconds max_wait) const = 0;
};

// How the pool behaves; the defaults suit the service.
struct PoolOptions {
  // Connections each io thread may hold open at once. Every io thread has a pool of its own, so
  // the server sees up to this many times the number of io threads.
  int connections_per_thread = 4;
  // Prepares each distinct statement text once per connection and then only sends its
  // parameters (a first use costs one extra round trip). Callers see the same results and errors
  // either way; the server skips parsing and planning, which roughly halves its work for a
  // lookup by key. A pooler in front of PostgreSQL must keep named statements per session
  // (PgBouncer: session mode, or transaction mode from 1.21 with prepared-statement support).
  bool prepare_statements = true;
  // Statements sent on one connection before the earlier ones have answered; 1 sends one at a
  // time, waiting for each answer (for poolers that cannot take pipelined statements). Each
  // statement is still its own transaction and fails alone.
  int pipeline_depth = 8;
  // Connections per io thread that may carry writes (pipelined with each other) or statements
  // that run on a connection of their own (whole-table reads, DDL) at once; 0: half of
  // connections_per_thread, at least 1. The others stay free for lookups while writes wait on a
  // locked row.
  int write_connections = 0;
  // A connection whose oldest unanswered statement has run this long takes no further ones,
  // so that one slow statement (or a write waiting on a locked row) holds up only the few
  // already queued behind it.
  std::chrono::milliseconds stall_after{5};
  // How long a statement may wait for a connection and then for its answer, together. After
  // that it fails with a time-out; a connection that did not answer is closed and replaced.
  // Also bounds connecting (unless PGCONNECT_TIMEOUT says otherwise) and sets TCP time-outs.
  std::chrono::milliseconds timeout{10000};
  // The server-side lock_timeout of every connection, so that a write waiting on a row that
  // another session holds fails cleanly before the time-out above; 0 leaves the server's own.
  std::chrono::milliseconds lock_timeout{5000};
  // Connections of the whole handle, over the pools of all io threads (each pool still holds at
  // most connections_per_thread); 0: no cap beyond those. The pools share it as load needs.
  int max_connections = 0;
  // An idle connection closes after this long unused, except the first `keep_idle` of each pool;
  // 0 keeps them all.
  std::chrono::milliseconds idle_timeout{60000};
  int keep_idle = 1;
  // After a failed connection attempt while no connection is open, the next waits 25 ms, then
  // twice as long each time up to this, with jitter; meanwhile statements fail at once with the
  // attempt's error.
  std::chrono::milliseconds backoff_max{500};
};

// The defaults, overridden by the environment where it holds a valid value:
// TARNWICK_DB_POOL_SIZE (a positive number), TARNWICK_DB_PREPARE ("0", "off" or "false" switch
// prepared statements off), TARNWICK_DB_PIPELINE (likewise; pipeline depth 1),
// TARNWICK_DB_PIPELINE_DEPTH (a positive number), TARNWICK_DB_PIPELINE_STALL_MS (a positive
// number of milliseconds), TARNWICK_DB_WRITE_CONNECTIONS (a positive number), TARNWICK_DB_TIMEOUT
// (seconds, fractions allowed), TARNWICK_DB_LOCK_TIMEOUT (seconds, 0 switches it off; by default
// half of the time-out), TARNWICK_DB_MAX_CONNECTIONS (a positive number), TARNWICK_DB_IDLE_TIMEOUT
// (seconds, 0 switches it off), TARNWICK_DB_KEEP_IDLE (a positive number) and
// TARNWICK_DB_BACKOFF_MAX (seconds above zero).
[[nodiscard]] PoolOptions PoolOptionsFromEnvironment();

// Opens the handle without connecting, with PoolOptionsFromEnvironment(). `driver` must be
// "postgres"; any other name is the only failure.
[[nodiscard]] Result<std::shared_ptr<Database>> Open(std::string_view driver,
                                                     ConnectionSettings settings);
[[nodiscard]] Result<std::shared_ptr<Database>> Open(std::string_view driver,
                                                     ConnectionSettings settings,
                                                     PoolOptions options);

// Connects once, as the handle would, and runs "SELECT 1", within `options.timeout`; blocks the
// caller. The error is the client's or the server's text, as a statement would fail with it.
[[nodiscard]] Status CheckConnection(std::string_view driver, ConnectionSettings settings,
                                     PoolOptions options);

}  // namespace tarnwick::db
