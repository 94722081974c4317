/*
 * Settles the start-up settings in layers, first built-in defaults, then any environment variable
 * that carries text, then a check of the two required secrets, and hands out a Config only when
 * that check passes.
 */
#include "config/config.h"

#include <cstdlib>

namespace tarnwick {
namespace {

// Replaces `field` only with a non-empty value: an empty variable counts as unset.
void Override(std::string& field, const char* variable) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once on the start-up thread
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') field = value;
}

}  // namespace

Status Config::readConfig() {
  DB = DBConfig{.Host = "localhost",
                .Port = "5432",
                .Database = "todo_db",
                .Username = "postgres",
                .Password = "",
                .Driver = "postgres"};
  API = APIConfig{.ApiPort = "8080"};
  Operator = OperatorConfig{.MetricsAddress = ""};
  // The application name, signing method and one-hour token lifetime, like the database driver,
  // have no override below, so readConfig leaves them at these values.
  Token = TokenConfig{.ApplicationName = "Brindlecap",
                      .JwtSignatureKey = "",
                      .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                      .AccessTokenLifetime = std::chrono::hours(1)};

  Override(DB.Host, "DB_HOST");
  Override(DB.Port, "DB_PORT");
  Override(DB.Database, "DB_NAME");
  Override(DB.Username, "DB_USER");
  Override(DB.Password, "DB_PASSWORD");
  Override(API.ApiPort, "API_PORT");
  Override(Token.JwtSignatureKey, "JWT_SIGNATURE_KEY");
  Override(Operator.MetricsAddress, "TARNWICK_METRICS_ADDR");

  // Runs after the overrides because it judges the final field, not the variable: Override ignores
  // an empty DB_PASSWORD and leaves the default to be tested here.
  if (DB.Password.empty()) return Fail("environment variable DB_PASSWORD is not set");
  if (Token.JwtSignatureKey.empty())
    return Fail("environment variable JWT_SIGNATURE_KEY is not set");
  return {};
}

Result<Config> NewConfig() {
  Config config;
  if (Status status = config.readConfig(); !status) return Fail(std::move(status).error());
  return config;
}

}  // namespace tarnwick
