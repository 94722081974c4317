#pragma once

// The schema's migrations, embedded into the binaries at build time from db/migrations, and the
// runner that applies them. Each migration is applied once, in order of its number, in a
// transaction of its own, and recorded in the table tarnwick_schema_migrations. The runner works
// on one blocking libpq session of its own (a transaction must stay on one connection, which
// the pooled handle does not promise); it is for the operator's tool, the server's start-up check
// and tests, never for a request.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/database.h"

namespace tarnwick::db {

struct Migration {
  int version;            // 1 for 0001_initial.sql
  std::string_view name;  // "initial"
  std::string_view sql;   // the file's text, run as one batch
};

// The key of the advisory lock (pg_advisory_lock) that a run holds, per database, from before it
// reads what is applied until it ends.
inline constexpr long long kMigrationLockKey = 8386109799915938667;

// Every migration of db/migrations at build time, by version, 1 first, without gaps.
[[nodiscard]] std::span<const Migration> EmbeddedMigrations() noexcept;

// "0001_initial"
[[nodiscard]] std::string MigrationLabel(int version, std::string_view name);

struct AppliedMigration {
  int version = 0;
  std::string name;
  std::string applied_at;  // the server's text of the time
  bool adopted = false;    // recorded for tables that existed before, not run
};

// What a database holds, compared with the migrations a binary knows.
struct SchemaStatus {
  std::vector<AppliedMigration> applied;  // by version; may hold versions the binary lacks
  std::vector<Migration> pending;         // known and not applied, in order
  bool tracked = false;                   // the migrations table exists
  // No migrations table, but the tables of the first migration: `migrate` records it as
  // applied without running it (it is then the first of `pending`).
  bool adoptable = false;
  int newest_known = 0;
  // The highest version applied, 0 for none.
  [[nodiscard]] int version() const noexcept {
    return applied.empty() ? 0 : applied.back().version;
  }
  // The database has migrations this binary does not know: a newer build made it.
  [[nodiscard]] bool newer() const noexcept { return version() > newest_known; }
};

// Reads the status without changing anything. `timeout` bounds connecting and each statement.
[[nodiscard]] Result<SchemaStatus> ReadSchemaStatus(const ConnectionSettings& settings,
                                                    std::span<const Migration> known,
                                                    std::chrono::milliseconds timeout);

// Applies every known migration the database lacks, under an advisory lock, so that instances
// run it at once safely: the others wait and then find nothing left to do. Refuses, changing
// nothing, a database whose schema is newer than `known`, and one that holds only some of the
// first migration's tables. A database made before migrations existed (the tables of 0001 and
// no migrations table) gets 0001 recorded without running it. `say` receives one line per step.
// A migration that fails is rolled back; the ones before it stay applied.
[[nodiscard]] Status ApplyMigrations(const ConnectionSettings& settings,
                                     std::span<const Migration> known,
                                     std::chrono::milliseconds timeout,
                                     const std::function<void(std::string_view)>& say);

}  // namespace tarnwick::db
