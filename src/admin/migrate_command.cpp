/*
 * Runs the migrate command: it either applies the embedded migrations or, with --status, prints
 * how they compare with what the database has recorded. Both paths share the settings, the timeout
 * and the list of known migrations, and differ only in the last call. Bad usage returns 2, a
 * failed step 1 with a line on standard error, success 0.
 */
#include "admin/migrate_command.h"

#include <iostream>
#include <string>

#include "config/config.h"
#include "config/connection_settings.h"
#include "config/dotenv.h"
#include "db/database.h"
#include "db/migrations.h"

namespace tarnwick::admin {
namespace {

int Failure(std::string_view message) {
  std::cerr << "tarnwick-admin: " << message << '\n';
  return 1;
}

// One row of the listing for each migration, known or found in the database, by version.
void PrintStatus(const db::SchemaStatus& status, std::span<const db::Migration> known) {
  // A merge of two lists, each of which must ascend by version. With 1, 2, 3 known and 1, 3, 5
  // applied, the rows are 1 applied, 2 pending, 3 applied, 5 unknown.
  std::string out = "version\tname\tstate\tapplied_at\n";
  auto row = [&out](int version, std::string_view name, std::string_view state,
                    std::string_view at) {
    out.append(db::MigrationLabel(version, "").substr(0, 4))
        .append("\t")
        .append(name)
        .append("\t")
        .append(state)
        .append("\t")
        .append(at)
        .append("\n");
  };
  std::size_t next_applied = 0;
  for (const db::Migration& migration : known) {
    const auto& applied = status.applied;
    while (next_applied < applied.size() && applied[next_applied].version < migration.version) {
      row(applied[next_applied].version, applied[next_applied].name, "unknown",
          applied[next_applied].applied_at);
      ++next_applied;
    }
    // The loop above has passed every smaller applied version, so the next one either equals this
    // migration's or lies beyond it, which means this one has no record.
    if (next_applied < applied.size() && applied[next_applied].version == migration.version) {
      const db::AppliedMigration& done = applied[next_applied++];
      row(done.version, done.name, done.adopted ? "adopted" : "applied", done.applied_at);
    } else if (status.adoptable && migration.version == 1) {
      row(migration.version, migration.name, "present", "");
    } else {
      row(migration.version, migration.name, "pending", "");
    }
  }
  // What remains is newer than every known migration.
  for (; next_applied < status.applied.size(); ++next_applied) {
    const db::AppliedMigration& extra = status.applied[next_applied];
    row(extra.version, extra.name, "unknown", extra.applied_at);
  }
  std::cout << out;
}

}  // namespace

int RunMigrate(std::span<const std::string_view> args) {
  bool status_only = args.size() == 1 && args[0] == "--status";
  if (!args.empty() && !status_only) {
    std::cerr << "tarnwick-admin: migrate takes no argument but --status\n";
    return 2;
  }
  // Comes first so that the configuration and the pool timeout below can draw on .env.
  if (!LoadDotEnv(".env")) return Failure("cannot load .env from the working directory");
  auto config = NewConfig();
  if (!config) return Failure(config.error().message);
  const db::ConnectionSettings settings = ConnectionSettingsOf(config->DB);
  std::chrono::milliseconds timeout = db::PoolOptionsFromEnvironment().timeout;
  std::span<const db::Migration> known = db::EmbeddedMigrations();

  if (status_only) {
    auto status = db::ReadSchemaStatus(settings, known, timeout);
    if (!status) return Failure("cannot read the schema's status: " + status.error().message);
    PrintStatus(*status, known);
    return 0;
  }
  // Flushed line by line, so progress shows at once even through a pipe and stays visible if a
  // later migration fails.
  Status migrated = db::ApplyMigrations(settings, known, timeout, [](std::string_view line) {
    std::cout << line << '\n' << std::flush;
  });
  if (!migrated) return Failure("cannot migrate: " + migrated.error().message);
  return 0;
}

}  // namespace tarnwick::admin
