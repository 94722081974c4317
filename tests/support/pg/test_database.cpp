/*
 * Gives tests PostgreSQL databases of their own through libpq. A TestDatabase connects to the
 * maintenance database, creates a uniquely named database from a template there and drops it on
 * destruction, while the test's statements go to the new database, each over a fresh connection.
 * Connections and results sit in unique_ptrs, so an exception releases them as well. TryExec
 * returns an SQLSTATE instead of throwing, which lets the constructor retry a busy template and
 * the destructor pass over a failed drop; ExecSqlOn and QueryOn throw.
 */
#include "support/pg/test_database.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "db/migrations.h"

namespace tarnwick::test_support {
namespace {

struct ConnFinisher {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinisher>;

struct ResultClearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// The test database tooling reaches the server the way the service does, with keyword/value
// pairs, so an odd password cannot turn into another setting.
ConnPtr Connect(const db::ConnectionSettings& settings) {
  // The two arrays are matched by position and end at the null pointer, so a new setting has to go
  // into both at the same index.
  const char* keywords[] = {
      "host", "port", "user", "password", "dbname", "sslmode", "application_name", nullptr};
  const char* values[] = {settings.host.c_str(),   settings.port.c_str(),
                          settings.user.c_str(),   settings.password.c_str(),
                          settings.dbname.c_str(), "disable",
                          "tarnwick_test_support", nullptr};
  // The final 0 keeps libpq from expanding dbname as a connection string. A failed connection
  // still needs PQfinish, so the pointer is wrapped before its status is looked at.
  ConnPtr conn(PQconnectdbParams(keywords, values, 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to test database \"" + settings.dbname +
                             "\": " + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  // By default libpq prints server notices to standard error; this drops them.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Runs one command; returns the SQLSTATE on failure ("" on success) and fills `message`.
std::string TryExec(PGconn* conn, const std::string& sql, std::string& message) {
  ResultPtr result(PQexec(conn, sql.c_str()));
  // PQexec returns null when it has no memory or cannot send the command; the message then comes
  // from the connection.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return "";
  }
  message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn);
  const char* code = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  // An error found by libpq itself, such as a lost connection, carries no SQLSTATE. It must not
  // come back as "", which means success.
  return code != nullptr ? code : "?????";
}

// Returns the name in double quotes with inner quotes doubled: a"b becomes "a""b". libpq allocates
// the result, so it is copied and then released with PQfreemem.
std::string QuoteIdentifier(PGconn* conn, const std::string& name) {
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  if (quoted == nullptr) throw std::runtime_error(PQerrorMessage(conn));
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

// The pid tells processes apart and the counter the databases within one process; the random part
// avoids a database left behind by an earlier process with the same pid. With ten digits each for
// pid and counter the name has 42 bytes, within PostgreSQL's limit of 63.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return "tarnwick_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(random() % 1000000);
}

}  // namespace

db::ConnectionSettings TestServerSettings() {
  std::string missing;
  // Collects the names instead of throwing at the first, so one error lists them all: without host
  // and user it says "TEST_DB_HOST, TEST_DB_USER". An empty value counts as unset.
  auto read = [&missing](const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): tests, one thread
    if (value == nullptr || *value == '\0') {
      missing += missing.empty() ? "" : ", ";
      missing += name;
      return std::string();
    }
    return std::string(value);
  };
  db::ConnectionSettings settings{.host = read("TEST_DB_HOST"),
                                  .port = read("TEST_DB_PORT"),
                                  .user = read("TEST_DB_USER"),
                                  .password = read("TEST_DB_PASSWORD"),
                                  .dbname = read("TEST_DB_NAME")};
  if (!missing.empty()) {
    throw std::runtime_error("the PostgreSQL tests need " + missing +
                             " in the environment; run them through scripts/test.sh");
  }
  return settings;
}

void ExecSqlOn(const db::ConnectionSettings& settings, std::string_view sql) {
  ConnPtr conn = Connect(settings);
  std::string message;
  // PQexec needs a terminated string, which a string_view does not promise. Several statements in
  // one call run as one transaction unless they contain transaction commands, so a failure undoes
  // the earlier ones as well.
  if (!TryExec(conn.get(), std::string(sql), message).empty()) {
    throw std::runtime_error("SQL failed: " + std::string(sql) + ": " + message);
  }
}

TestDatabase::TestDatabase() : TestDatabase(TestServerSettings(), TestServerSettings().dbname) {}

TestDatabase::TestDatabase(const db::ConnectionSettings& server, std::string template_name)
    : server_(server), settings_(server) {
  // This session must stay out of the template, because its own connection would make the template
  // busy.
  server_.dbname = "postgres";
  settings_.dbname = UniqueName();
  ConnPtr conn = Connect(server_);
  std::string sql = "CREATE DATABASE " + QuoteIdentifier(conn.get(), settings_.dbname);
  if (!template_name.empty()) sql += " TEMPLATE " + QuoteIdentifier(conn.get(), template_name);
  // A template may be copied only while nobody is connected to it; another test process that
  // is just creating its own copy counts, so a busy template is retried for a while.
  std::string message;
  for (int attempt = 0;; ++attempt) {
    const std::string code = TryExec(conn.get(), sql, message);
    if (code.empty()) return;
    // Only the busy state is retried. Attempts 0 to 100 make 101 tries with 100 pauses of 100 ms,
    // so the constructor gives up after a little over ten seconds.
    if (code != "55006" || attempt == 100) {
      throw std::runtime_error("cannot create test database: " + message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TestDatabase::~TestDatabase() {
  try {
    // A session cannot drop the database it is connected to, hence the maintenance database again.
    // A failed connection throws, and that must not leave the destructor.
    ConnPtr conn = Connect(server_);
    std::string message;
    // FORCE ends the sessions a test left open, such as idle connections of a pool.
    (void)TryExec(conn.get(),
                  "DROP DATABASE IF EXISTS " + QuoteIdentifier(conn.get(), settings_.dbname) +
                      " WITH (FORCE)",
                  message);
  } catch (const std::exception&) {
    // The server may be gone (a private cluster already stopped); nothing is left to drop then.
  }
}

void TestDatabase::ExecSql(std::string_view sql) const { ExecSqlOn(settings_, sql); }

void TestDatabase::ApplyMigrations() const {
  // Works on the new database, not the maintenance one; the empty callback discards the text it is
  // given.
  Status applied = db::ApplyMigrations(settings_, db::EmbeddedMigrations(),
                                       std::chrono::seconds(10), [](std::string_view) {});
  if (!applied)
    throw std::runtime_error("cannot migrate test database: " + applied.error().message);
}

SqlRows TestDatabase::Query(std::string_view sql, const std::vector<std::string>& params) const {
  return QueryOn(settings_, sql, params);
}

SqlRows QueryOn(const db::ConnectionSettings& settings, std::string_view sql,
                const std::vector<std::string>& params) {
  ConnPtr conn = Connect(settings);
  // These pointers borrow the strings in params, which outlive the call. Each parameter is a
  // string, so NULL cannot be passed this way; it has to be written in the SQL.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& param : params) values.push_back(param.c_str());
  const std::string text(sql);
  ResultPtr result(PQexecParams(conn.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
  // A statement without a result set, such as an INSERT without RETURNING, reports
  // PGRES_COMMAND_OK and therefore throws; ExecSql is the way to run those. A SELECT that finds
  // nothing passes and gives an empty SqlRows.
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(
        "SQL failed: " + text + ": " +
        (result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get())));
  }
  SqlRows rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    SqlRow& out = rows.emplace_back();
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      // PQgetvalue returns an empty string for NULL too, so only this check tells NULL from "".
      if (PQgetisnull(result.get(), row, column) != 0) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(PQgetvalue(result.get(), row, column),
                                     PQgetlength(result.get(), row, column)));
      }
    }
  }
  return rows;
}

}  // namespace tarnwick::test_support
