/*
 * Brings a PostgreSQL schema up to date, or reports how far it is, over one blocking libpq
 * session. Both entry points open a session and let ReadStatus compare the versions recorded in
 * the database with the known ones. A run that applies migrations takes the advisory lock first,
 * reads the status under it, creates the bookkeeping table if it is absent, then works through the
 * pending list. Each migration shares a transaction with the row that records it, so a run that
 * stops midway can be started again and continues where it ended.
 */
#include "db/migrations.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "db/connection.h"
#include "db/connection_keywords.h"
#include "db/result_error.h"

namespace tarnwick::db {
namespace {

// The lock is taken for the whole run, so that instances started at once apply each migration
// once: the second waits, then finds them recorded.
const std::string kLockKey = std::to_string(kMigrationLockKey);

// The tables of 0001, which a database made before migrations existed already holds.
constexpr std::array<std::string_view, 2> kFirstTables = {"mst_user", "mst_todos"};

// The primary key makes a second record of one version fail, and the transaction around it fails
// too.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS tarnwick_schema_migrations ("
    " version integer PRIMARY KEY,"
    " name text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now(),"
    " adopted boolean NOT NULL DEFAULT false)";

struct ConnFinisher {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};

// One blocking session; every statement of a run goes through it.
class Session {
 public:
  // `statement_timeout` bounds each statement (zero: no bound, for DDL and the lock's wait).
  static Result<Session> Open(const ConnectionSettings& settings,
                              std::chrono::milliseconds connect_timeout,
                              std::chrono::milliseconds statement_timeout) {
    // libpq counts whole seconds and takes anything below 2 as 2.
    std::string seconds = std::to_string(std::max<long long>(
        2, (connect_timeout.count() + 999) / 1000));  // NOLINT(readability-magic-numbers)
    // The server reads a bare number as milliseconds, so a bound of 10 s becomes "-c
    // statement_timeout=10000".
    std::string options = "-c statement_timeout=" + std::to_string(statement_timeout.count());
    ConnectionKeywords params;
    params.Add("host", settings.host.c_str());
    params.Add("port", settings.port.c_str());
    AddSessionSettings(settings, params);
    // Rounded up, so 2001 ms gives 3 and 1500 ms gives 2. A time-out of 0 also gives 2, where
    // libpq would take a plain 0 as waiting without end.
    params.Add("connect_timeout", seconds.c_str());
    params.Add("application_name", "tarnwick-migrate");
    // Without a bound, PGOPTIONS (if set) still reaches the session.
    if (statement_timeout.count() > 0) params.Add("options", options.c_str());
    params.Finish();
    // The final 0 keeps libpq from expanding a dbname that looks like a connection string, so it
    // can only name a database.
    std::unique_ptr<PGconn, ConnFinisher> conn(
        PQconnectdbParams(params.keywords.data(), params.values.data(), 0));
    if (!conn) return Fail("cannot connect to the database: out of memory");
    // A failed attempt still returns a connection object, which holds the error text and needs
    // PQfinish; the unique_ptr sees to that on return.
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return Fail("cannot connect to the database: " + OneLine(PQerrorMessage(conn.get())));
    }
    // The notices of IF NOT EXISTS and the like are no news for the operator.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    return Session(std::move(conn));
  }

  // Runs `sql`, which may hold several statements when `params` is empty.
  Result<QueryResult> Exec(std::string_view sql,
                           const std::vector<std::string>& params = {}) const {
    // libpq wants a NUL-terminated string, which a string_view does not promise.
    std::string text(sql);
    PGresult* raw = nullptr;
    if (params.empty()) {
      // PQexec accepts a batch of statements, as a migration's text may be; PQexecParams accepts
      // only one. For a batch, the result is that of the last statement run.
      raw = PQexec(conn_.get(), text.c_str());
    } else {
      std::vector<const char*> values;
      values.reserve(params.size());
      for (const std::string& param : params) values.push_back(param.c_str());
      raw = PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0);
    }
    // Takes ownership before the status check, so the error return frees the result too; `raw`
    // stays readable until then.
    QueryResult result(raw);
    ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    // An empty query counts as success, so a migration that holds nothing but comments can still
    // be recorded.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      return Fail(ResultError(raw, conn_.get()));
    }
    return result;
  }

  // Runs `steps` between BEGIN and COMMIT; rolls back when one fails.
  template <class Steps>
  Status Transaction(Steps&& steps) const {
    if (auto begun = Exec("BEGIN"); !begun) return Fail(std::move(begun).error());
    // The steps must not end the transaction themselves: a COMMIT inside a migration's text would
    // put its record outside the transaction, and the two could then come apart.
    Status done = std::forward<Steps>(steps)();
    if (!done) {
      // Should the rollback fail as well, the run still ends here, with the first cause; the
      // session's end then undoes the transaction.
      Result<QueryResult> undone = Exec("ROLLBACK");
      return done;
    }
    if (auto committed = Exec("COMMIT"); !committed) return Fail(std::move(committed).error());
    return {};
  }

 private:
  explicit Session(std::unique_ptr<PGconn, ConnFinisher> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<PGconn, ConnFinisher> conn_;
};

// Looks at the first row only; NULL reads as "" and so counts as false.
bool IsTrue(const QueryResult& result, int column) { return result.Value(0, column) == "t"; }

Result<SchemaStatus> ReadStatus(const Session& session, std::span<const Migration> known) {
  // to_regclass yields NULL for a missing table instead of an error, so one query can ask about
  // all three.
  auto present = session.Exec(
      "SELECT to_regclass('tarnwick_schema_migrations') IS NOT NULL,"
      " to_regclass('" +
      std::string(kFirstTables[0]) +
      "') IS NOT NULL,"
      " to_regclass('" +
      std::string(kFirstTables[1]) + "') IS NOT NULL");
  if (!present) return Fail(std::move(present).error());

  SchemaStatus status;
  // Relies on `known` being sorted by version.
  status.newest_known = known.empty() ? 0 : known.back().version;
  std::set<int> done;
  status.tracked = IsTrue(*present, 0);
  if (status.tracked) {
    // The order matters: SchemaStatus::version() takes the last entry as the highest.
    auto rows = session.Exec(
        "SELECT version, name, applied_at::text, adopted FROM tarnwick_schema_migrations "
        "ORDER BY version");
    if (!rows) return Fail(std::move(rows).error());
    for (int row = 0; row < rows->Rows(); ++row) {
      AppliedMigration& applied = status.applied.emplace_back();
      std::string_view version = rows->Value(row, 0);
      std::from_chars(version.data(), version.data() + version.size(), applied.version);
      applied.name = rows->Value(row, 1);
      applied.applied_at = rows->Value(row, 2);
      applied.adopted = rows->Value(row, 3) == "t";
      done.insert(applied.version);
    }
  } else if (IsTrue(*present, 1) != IsTrue(*present, 2)) {
    // Exactly one of the two tables exists. Adopting would record a schema that is not there, so
    // the run stops here.
    std::string_view there = IsTrue(*present, 1) ? kFirstTables[0] : kFirstTables[1];
    std::string_view missing = IsTrue(*present, 1) ? kFirstTables[1] : kFirstTables[0];
    return Fail("the database holds the table " + std::string(there) + " but not " +
                std::string(missing) +
                ": it is neither empty nor made by the first schema; nothing was changed");
  } else {
    // Both tables exist or neither does, so looking at one is enough.
    status.adoptable = IsTrue(*present, 1);
  }
  // Compared by number, not against the highest version: with 1 and 3 recorded and 1 to 3 known, 2
  // is pending.
  for (const Migration& migration : known) {
    if (!done.contains(migration.version)) status.pending.push_back(migration);
  }
  return status;
}

Status Record(const Session& session, const Migration& migration, bool adopted) {
  auto recorded = session.Exec(
      "INSERT INTO tarnwick_schema_migrations (version, name, adopted) VALUES ($1, $2, $3)",
      {std::to_string(migration.version), std::string(migration.name), adopted ? "t" : "f"});
  if (!recorded) return Fail(std::move(recorded).error());
  return {};
}

std::string NewerText(const SchemaStatus& status) {
  return "the database's schema is at version " + std::to_string(status.version()) +
         ", newer than this build knows (" + std::to_string(status.newest_known) +
         "); a newer tarnwick made it";
}

}  // namespace

// Pads to four digits and lets longer numbers keep their width: 12 becomes "0012", 12345 stays as
// it is.
std::string MigrationLabel(int version, std::string_view name) {
  std::array<char, 8> digits{};
  std::snprintf(digits.data(), digits.size(), "%04d", version);
  return std::string(digits.data()) + "_" + std::string(name);
}

// Takes no lock, so during a run elsewhere it may find some migrations applied and later ones
// still pending.
Result<SchemaStatus> ReadSchemaStatus(const ConnectionSettings& settings,
                                      std::span<const Migration> known,
                                      std::chrono::milliseconds timeout) {
  auto session = Session::Open(settings, timeout, timeout);
  if (!session) return Fail(std::move(session).error());
  return ReadStatus(*session, known);
}

Status ApplyMigrations(const ConnectionSettings& settings, std::span<const Migration> known,
                       std::chrono::milliseconds timeout,
                       const std::function<void(std::string_view)>& say) {
  auto session = Session::Open(settings, timeout, std::chrono::milliseconds(0));
  if (!session) return Fail(std::move(session).error());

  // The lock belongs to the session and ends with it, however the run ends.
  auto free = session->Exec("SELECT pg_try_advisory_lock(" + kLockKey + ")");
  if (!free) return Fail(std::move(free).error());
  // Trying first lets the operator hear about the wait before the blocking call begins.
  if (!IsTrue(*free, 0)) {
    say("waiting for another migration run on this database to finish");
    if (auto taken = session->Exec("SELECT pg_advisory_lock(" + kLockKey + ")"); !taken) {
      return Fail(std::move(taken).error());
    }
  }

  // Must follow the lock: a status read earlier could list migrations that the previous holder has
  // applied since.
  auto status = ReadStatus(*session, known);
  if (!status) return Fail(std::move(status).error());
  if (status->newer()) return Fail(NewerText(*status) + "; nothing was changed");

  // A view into `status`, which must stay unchanged while the loop below runs.
  std::span<const Migration> pending = status->pending;
  if (!status->tracked) {
    // Table and adoption record commit together. If the table alone survived a failure, the next
    // run would find it tracked with nothing recorded, and would run the first migration against
    // tables that already exist.
    Status made = session->Transaction([&]() -> Status {
      if (auto created = session->Exec(kCreateTable); !created) {
        return Fail(std::move(created).error());
      }
      // Adoptable implies that nothing is recorded, so the front of `pending` is the first known
      // migration; `known` must not be empty here.
      return status->adoptable ? Record(*session, pending.front(), true) : Status{};
    });
    if (!made) {
      return Fail(WrapError("cannot create the migrations table", std::move(made).error()));
    }
    if (status->adoptable) {
      say("adopted the existing tables as " +
          MigrationLabel(pending.front().version, pending.front().name) +
          " (recorded; nothing in them changed)");
      // Keeps the loop from running the migration just adopted.
      pending = pending.subspan(1);
    }
  }

  // Stops at the first failure, since later migrations may build on the failed one.
  for (const Migration& migration : pending) {
    std::string label = MigrationLabel(migration.version, migration.name);
    Status applied = session->Transaction([&]() -> Status {
      // Runs inside a transaction block, so statements that PostgreSQL refuses there, such as
      // CREATE INDEX CONCURRENTLY, cannot be part of a migration.
      if (auto ran = session->Exec(migration.sql); !ran) return Fail(std::move(ran).error());
      return Record(*session, migration, false);
    });
    if (!applied) {
      return Fail(WrapError("migration " + label + " failed and was rolled back",
                            std::move(applied).error()));
    }
    say("applied " + label);
  }
  // `pending` is not shortened by the loop, so it is empty only if nothing was run; an adoption
  // has already reported its own line.
  if (pending.empty() && !status->adoptable) {
    say("the schema is up to date (version " + std::to_string(status->newest_known) + ")");
  }
  return {};
}

}  // namespace tarnwick::db
