/*
 * Keeps a constant table of the settings with their defaults and secret marks, and uses it to
 * decide which values must be masked in output. IsSecretSetting combines the table's marks with
 * words found in the name, and ShownBadSetting relies on that answer to hide the value inside an
 * error text. The defaults are only words to display: Config::readConfig assigns its own, so a
 * default changed there needs its row changed too.
 */
#include "config/known_settings.h"

#include <algorithm>
#include <array>

namespace tarnwick {
namespace {

// One row per setting: name, default, secret. Keep the rows of a layer together.
constexpr std::array kSettings = {
    // Required and basic settings.
    KnownSetting{"DB_HOST", "localhost"},
    KnownSetting{"DB_PORT", "5432"},
    KnownSetting{"DB_NAME", "todo_db"},
    KnownSetting{"DB_USER", "postgres"},
    KnownSetting{"DB_PASSWORD", "", true},
    KnownSetting{"API_PORT", "8080"},
    KnownSetting{"TARNWICK_API_HOST", "every address"},
    KnownSetting{"JWT_SIGNATURE_KEY", "", true},
    KnownSetting{"TARNWICK_JWT_PREVIOUS_KEYS", "none", true},
    KnownSetting{"TARNWICK_MODE", "debug"},
    KnownSetting{"TARNWICK_LOG_FORMAT", "text"},
    // HTTP.
    KnownSetting{"TARNWICK_IO_THREADS", "usable CPUs"},
    KnownSetting{"TARNWICK_TRUSTED_PROXIES", "none"},
    KnownSetting{"TARNWICK_HEADER_TIMEOUT", "60"},
    KnownSetting{"TARNWICK_BODY_TIMEOUT", "60"},
    KnownSetting{"TARNWICK_WRITE_TIMEOUT", "60"},
    KnownSetting{"TARNWICK_IDLE_TIMEOUT", "75"},
    KnownSetting{"TARNWICK_LINGER_TIMEOUT", "2"},
    KnownSetting{"TARNWICK_LINGER_MB", "8"},
    KnownSetting{"TARNWICK_MAX_CONNECTIONS", "the descriptor limit less a reserve"},
    KnownSetting{"TARNWICK_WRITE_BUDGET_MB", "256, at most a quarter of the memory"},
    KnownSetting{"TARNWICK_SHUTDOWN_TIMEOUT", "20"},
    KnownSetting{"TARNWICK_SHUTDOWN_IDLE_GRACE", "1"},
    KnownSetting{"TARNWICK_WEB_ROOT", "off"},
    KnownSetting{"TARNWICK_WEB_ROOT_MAX_BYTES", "67108864"},
    KnownSetting{"TARNWICK_CORS_ORIGINS", "off"},
    KnownSetting{"TARNWICK_CORS_MAX_AGE", "600"},
    // Database.
    KnownSetting{"TARNWICK_DB_POOL_SIZE", "4"},
    KnownSetting{"TARNWICK_DB_MAX_CONNECTIONS", "none"},
    KnownSetting{"TARNWICK_DB_KEEP_IDLE", "1"},
    KnownSetting{"TARNWICK_DB_IDLE_TIMEOUT", "60"},
    KnownSetting{"TARNWICK_DB_BACKOFF_MAX", "0.5"},
    KnownSetting{"TARNWICK_DB_PREPARE", "on"},
    KnownSetting{"TARNWICK_DB_PIPELINE", "on"},
    KnownSetting{"TARNWICK_DB_PIPELINE_DEPTH", "8"},
    KnownSetting{"TARNWICK_DB_PIPELINE_STALL_MS", "5"},
    KnownSetting{"TARNWICK_DB_WRITE_CONNECTIONS", "half the pool"},
    KnownSetting{"TARNWICK_DB_TIMEOUT", "10"},
    KnownSetting{"TARNWICK_DB_LOCK_TIMEOUT", "half of TARNWICK_DB_TIMEOUT"},
    KnownSetting{"TARNWICK_DB_SCHEMA_CHECK_TIMEOUT", "2"},
    KnownSetting{"TARNWICK_IDEMPOTENCY_KEY_TTL", "86400"},
    KnownSetting{"TARNWICK_DB_SSLMODE", "disable"},
    KnownSetting{"TARNWICK_DB_SSLROOTCERT", "libpq's"},
    KnownSetting{"TARNWICK_DB_SSLCERT", "libpq's"},
    KnownSetting{"TARNWICK_DB_SSLKEY", "libpq's"},
    // Password hashing.
    KnownSetting{"TARNWICK_HASH_THREADS", "one per core"},
    KnownSetting{"TARNWICK_HASH_NICE", "5"},
    KnownSetting{"TARNWICK_HASH_QUEUE_LIMIT", "64"},
    KnownSetting{"TARNWICK_HASH_QUEUE_WAIT_MS", "3000"},
    KnownSetting{"TARNWICK_HASH_CLIENT_LIMIT", "32"},
    // Failed logins.
    KnownSetting{"TARNWICK_LOGIN_THROTTLE", "on"},
    KnownSetting{"TARNWICK_LOGIN_FREE_FAILURES", "6"},
    KnownSetting{"TARNWICK_LOGIN_LOCK", "2"},
    KnownSetting{"TARNWICK_LOGIN_LOCK_MAX", "300"},
    KnownSetting{"TARNWICK_LOGIN_QUIET", "900"},
    KnownSetting{"TARNWICK_LOGIN_THROTTLE_ENTRIES", "65536"},
    // The operators' listener.
    KnownSetting{"TARNWICK_METRICS_ADDR", "off"},
    KnownSetting{"TARNWICK_READY_TIMEOUT", "1"},
    KnownSetting{"TARNWICK_READY_MAX_WAIT", "1"},
    KnownSetting{"TARNWICK_METRICS_TIMEOUT", "10"},
    KnownSetting{"TARNWICK_METRICS_MAX_CONNECTIONS", "64"},
    KnownSetting{"TARNWICK_DOCS_DIR", "/usr/share/tarnwick/docs"},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run, in row
// order.
std::span<const KnownSetting> KnownSettings() { return kSettings; }

bool IsSecretSetting(std::string_view name) {
  const auto known = std::ranges::find(kSettings, name, &KnownSetting::name);
  // An unset mark does not settle the matter: the search goes on to the words below, which also
  // cover names without a row.
  if (known != kSettings.end() && known->secret) return true;
  for (std::string_view word : {"PASSWORD", "PASSWD", "SECRET", "KEY", "TOKEN", "CREDENTIAL"}) {
    // Matches anywhere in the name, capitals only. TARNWICK_IDEMPOTENCY_KEY_TTL therefore counts
    // as secret through "KEY", although its row is not marked.
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string ShownBadSetting(std::string_view text) {
  // The first =" ends the name, while the last " is not " ends the value. A value that itself
  // contains either mark is thus still covered as a whole, where a search for the first " is not "
  // would let its tail through.
  const std::size_t equals = text.find("=\"");
  const std::size_t rest = text.rfind("\" is not ");
  // A text without both marks in this order, or one about a setting that is not secret, comes back
  // unchanged.
  if (equals == std::string_view::npos || rest == std::string_view::npos || rest < equals ||
      !IsSecretSetting(text.substr(0, equals))) {
    return std::string(text);
  }
  std::string shown(text.substr(0, equals));
  // Skipping one character at the end mark drops the closing quote and keeps the reason:
  // JWT_SIGNATURE_KEY="abc" is not a secret key becomes JWT_SIGNATURE_KEY=* is not a secret key.
  // The single "*" does not reveal the value's length.
  shown.append("=*").append(text.substr(rest + 1));
  return shown;
}

}  // namespace tarnwick
