/*
 * Checks the whole configuration in one run and reports everything it finds instead of stopping at
 * the first failure. CheckConfig sorts its findings into problems, which make the exit status 1,
 * and notes, which do not. It loads .env, validates the required settings, signing keys, optional
 * settings and listen addresses, and then tries the database and its schema version. The summary
 * with the notes goes to standard output and the problems to standard error. The order matters:
 * the real mode is read before .env is loaded, and the other settings after it.
 */
#include "check_config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/console.h"
#include "base/setting.h"
#include "config/config.h"
#include "config/connection_settings.h"
#include "config/dotenv.h"
#include "config/known_settings.h"
#include "config/signing_key.h"
#include "db/database.h"
#include "db/migrations.h"
#include "operator/operator_server.h"
#include "server.h"
#include "web/engine.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace tarnwick {
namespace {

// The database gets this long at most, however long TARNWICK_DB_TIMEOUT is: a check should
// answer quickly, and a database slower than this to accept a connection is a problem anyway.
constexpr std::chrono::milliseconds kConnectLimit{5000};

std::optional<std::string> Variable(std::string_view name) {
  // The name is copied because getenv needs a terminating zero, which a string_view does not
  // promise. The result is copied as well, so it stays valid if loading .env changes the
  // environment later.
  auto text = SettingText(std::string(name).c_str());
  if (!text) return std::nullopt;
  return std::string(*text);
}

// One line of the summary: the value in force, "*" for a secret.
std::string SummaryLine(const KnownSetting& setting, const std::optional<std::string>& value) {
  std::string line = "  ";
  line.append(setting.name);
  // Pads names to a column of 32: the 13 characters of TARNWICK_MODE get 19 blanks. A name of 32
  // characters or more still gets one blank.
  line.append(std::max<std::size_t>(32, setting.name.size() + 1) - setting.name.size(), ' ');
  // An empty value counts as unset here. This is tested before secrecy, so a secret that was never
  // given shows as "(not set)" or its default and not as "*".
  if ((!value || value->empty()) && setting.default_text.empty()) {
    line.append("(not set)");
  } else if (!value || value->empty()) {
    line.append(setting.default_text).append(" (default)");
  } else if (IsSecretSetting(setting.name)) {
    line.append("*");
  } else {
    line.append(*value);
  }
  line.push_back('\n');
  return line;
}

// Names that look like the server's own but that it does not read: a typo, or a setting of
// another version.
std::vector<std::string> UnknownSettings() {
  std::vector<std::string> unknown;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!name.starts_with("TARNWICK_")) continue;
    const auto known = KnownSettings();
    if (std::ranges::find(known, name, &KnownSetting::name) != known.end()) continue;
    unknown.emplace_back(name);
  }
  // The environment has no useful order; sorting keeps the notes the same from run to run.
  std::ranges::sort(unknown);
  return unknown;
}

}  // namespace

int CheckConfig() {
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  // The mode comes from the real environment alone, before .env.
  const std::optional<std::string> real_mode = Variable("TARNWICK_MODE");
  if (real_mode && !real_mode->empty() && *real_mode != "debug" && *real_mode != "release" &&
      *real_mode != "test") {
    problems.push_back("TARNWICK_MODE=\"" + *real_mode + "\" is not debug, release or test");
  }

  // A failed load is recorded and the check goes on with whatever the environment holds.
  if (Status loaded = LoadDotEnv(".env"); !loaded) {
    problems.push_back("Error loading .env file: " + loaded.error().message);
  }
  // A real TARNWICK_MODE that is set but empty still counts as present, so this note appears only
  // when the variable came from .env.
  if (!real_mode && Variable("TARNWICK_MODE")) {
    notes.emplace_back(
        "TARNWICK_MODE in .env has no effect: the mode is read from the real "
        "environment only");
  }

  Config config;
  // Its error is the first of missingSettings(), which are all listed.
  if (Status complete = config.readConfig(); !complete) {
    for (std::string& missing : config.missingSettings()) problems.push_back(std::move(missing));
  }
  if (Status keys = CheckSigningKeys(config.Token); !keys) {
    problems.push_back(ShownBadSetting(keys.error().message));
  }
  for (std::string& warning : ShortKeyWarnings(config.Token)) notes.push_back(std::move(warning));
  // Has to run before the loop below, since BadSettings() returns only what has been recorded so
  // far.
  ReadOptionalSettings();
  // The key check records its refusal as a bad setting too: listed once.
  for (const std::string& bad : BadSettings()) {
    std::string shown = ShownBadSetting(bad);
    // Compared in the shown form, because that is the form in which the key check's message was
    // stored above.
    if (std::ranges::find(problems, shown) == problems.end()) problems.push_back(std::move(shown));
  }

  // The port alone becomes an address with an empty host, so 8080 is checked as ":8080".
  if (Status api = web::CheckListenAddress(":" + config.API.ApiPort); !api) {
    problems.push_back("API_PORT: " + api.error().message);
  }
  if (const std::string& address = config.Operator.MetricsAddress; !address.empty()) {
    if (Status operators = metrics::CheckListenAddress(address); !operators) {
      problems.push_back("TARNWICK_METRICS_ADDR: " + operators.error().message);
    }
  }

  db::PoolOptions pool = db::PoolOptionsFromEnvironment();
  // Lowers a longer timeout and keeps a shorter one: 30 seconds becomes 5, while 2 stays 2. The
  // schema read below gets the same limit.
  pool.timeout = std::min(pool.timeout, kConnectLimit);
  const DBConfig& db_config = config.DB;
  const std::string where = db_config.Database + " on " + db_config.Host + ":" + db_config.Port +
                            " as " + db_config.Username;
  const db::ConnectionSettings settings = ConnectionSettingsOf(db_config);
  Status connected = db::CheckConnection(db_config.Driver, settings, pool);
  // The schema is looked at only after a successful connection, so an unreachable database is
  // reported once and not a second time as an unreadable schema.
  if (connected) {
    notes.push_back("database: connected to " + where);
    auto schema = db::ReadSchemaStatus(settings, db::EmbeddedMigrations(), pool.timeout);
    if (!schema) {
      problems.push_back("database: cannot read the schema's version: " + schema.error().message);
    } else if (schema->newer()) {
      problems.push_back("database: the schema is at version " + std::to_string(schema->version()) +
                         ", newer than this build knows (" + std::to_string(schema->newest_known) +
                         "); a start refuses it");
    } else if (!schema->pending.empty()) {
      notes.push_back("database: " + std::to_string(schema->pending.size()) +
                      " migration(s) not applied yet; tarnwick-admin migrate applies them");
    }
  } else {
    problems.push_back("database: cannot connect to " + where + ": " + connected.error().message);
  }

  std::string summary = "Settings in force (* hides a secret):\n";
  // Runs after .env has been loaded, so values taken from that file appear here as well.
  for (const KnownSetting& setting : KnownSettings()) {
    // The mode in force is the real environment's, whatever .env says.
    summary +=
        SummaryLine(setting, setting.name == "TARNWICK_MODE" ? real_mode : Variable(setting.name));
  }
  for (const std::string& name : UnknownSettings()) {
    notes.push_back(name + " is set but is no setting of this version");
  }
  for (const std::string& note : notes) summary += "note: " + note + "\n";
  summary += problems.empty() ? "configuration OK\n" : "";
  WriteWhole(stdout, summary);

  std::string report;
  for (const std::string& problem : problems) report += "problem: " + problem + "\n";
  if (!problems.empty()) {
    report += "configuration has " + std::to_string(problems.size()) +
              (problems.size() == 1 ? " problem\n" : " problems\n");
  }
  // With no problems the report is empty and WriteWhole writes nothing to standard error.
  WriteWhole(stderr, report);
  return problems.empty() ? 0 : 1;
}

}  // namespace tarnwick
