#pragma once

// Real PostgreSQL databases for tests. Failures here throw std::runtime_error: GoogleTest reports
// an exception from a fixture or a test body as that test's failure, with the message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace tarnwick::test_support {

using SqlRow = std::vector<std::optional<std::string>>;  // std::nullopt for NULL
using SqlRows = std::vector<SqlRow>;

// Settings of the server that scripts/test.sh provides, from TEST_DB_HOST, TEST_DB_PORT,
// TEST_DB_USER, TEST_DB_PASSWORD and TEST_DB_NAME; throws naming every one that is unset.
[[nodiscard]] db::ConnectionSettings TestServerSettings();

// Runs `sql` (several statements allowed) on a fresh blocking connection; throws on failure.
void ExecSqlOn(const db::ConnectionSettings& settings, std::string_view sql);
// Runs one query with text parameters ($1, ...) on a fresh blocking connection; throws on failure.
[[nodiscard]] SqlRows QueryOn(const db::ConnectionSettings& settings, std::string_view sql,
                              const std::vector<std::string>& params = {});

// A database of its own, copied from the template database TEST_DB_NAME (which carries the
// schema), and dropped again on destruction even if connections to it are still open.
class TestDatabase {
 public:
  TestDatabase();
  // The same, on another server; `template_name` empty means the server's default template.
  TestDatabase(const db::ConnectionSettings& server, std::string template_name);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Where the service under test should connect.
  [[nodiscard]] const db::ConnectionSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const std::string& name() const noexcept { return settings_.dbname; }

  // Synchronous helpers for set-up and assertions, each on a fresh connection whose
  // application_name is "tarnwick_test_support"; both throw on failure. Query takes text
  // parameters ($1, ...).
  void ExecSql(std::string_view sql) const;
  // Brings an empty database to the schema of this build, as `tarnwick-admin migrate` does.
  void ApplyMigrations() const;
  [[nodiscard]] SqlRows Query(std::string_view sql,
                              const std::vector<std::string>& params = {}) const;

 private:
  db::ConnectionSettings server_;  // the maintenance database, for CREATE and DROP
  db::ConnectionSettings settings_;
};

}  // namespace tarnwick::test_support
