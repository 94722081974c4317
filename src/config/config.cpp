#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include <netdb.h>
#include <sys/socket.h>

#include "base/setting.h"
#include "config/signing_key.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

// Replaces `field` only with a non-empty value: an empty variable counts as unset.
void Override(std::string& field, const char* variable) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once on the start-up thread
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') field = value;
}

// Records `text` as a bad value of `name` and returns the same text as the failure.
Status Refuse(const char* name, std::string_view text, std::string_view expected) {
  ReportBadSetting(name, text, expected);
  return Fail(std::string(name) + "=\"" + std::string(text) + "\" is not " + std::string(expected));
}

// Whether `host` is an IPv4 or IPv6 address, or a name that the resolver turns into one. Looked
// up once at start-up; the listener binds the address it finds then.
bool ResolvesToAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return error == 0;
}

}  // namespace

Status Config::readConfig() {
  DB = DBConfig{.Host = "localhost",
                .Port = "5432",
                .Database = "todo_db",
                .Username = "postgres",
                .Password = "",
                .Driver = "postgres",
                .SslMode = "disable",
                .SslRootCert = "",
                .SslCert = "",
                .SslKey = ""};
  API = APIConfig{.ApiPort = "8080", .ApiHost = ""};
  Operator = OperatorConfig{.MetricsAddress = ""};
  Token = TokenConfig{.ApplicationName = "Brindlecap",
                      .JwtSignatureKey = "",
                      .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                      .AccessTokenLifetime = std::chrono::hours(1),
                      .PreviousSignatureKeys = {}};

  Override(DB.Host, "DB_HOST");
  Override(DB.Port, "DB_PORT");
  Override(DB.Database, "DB_NAME");
  Override(DB.Username, "DB_USER");
  Override(DB.Password, "DB_PASSWORD");
  Override(API.ApiPort, "API_PORT");
  Override(Token.JwtSignatureKey, "JWT_SIGNATURE_KEY");
  Override(Operator.MetricsAddress, "TARNWICK_METRICS_ADDR");
  Override(API.ApiHost, "TARNWICK_API_HOST");
  Override(DB.SslMode, "TARNWICK_DB_SSLMODE");
  Override(DB.SslRootCert, "TARNWICK_DB_SSLROOTCERT");
  Override(DB.SslCert, "TARNWICK_DB_SSLCERT");
  Override(DB.SslKey, "TARNWICK_DB_SSLKEY");
  Token.PreviousSignatureKeys = PreviousKeysFromEnvironment();

  // An IPv6 address may come in brackets, as in a URL.
  if (API.ApiHost.size() >= 2 && API.ApiHost.front() == '[' && API.ApiHost.back() == ']') {
    API.ApiHost = API.ApiHost.substr(1, API.ApiHost.size() - 2);
  }
  // Every check runs, so that each bad value is recorded for a configuration check; the first
  // failure in this order is the one returned.
  // A listen address that cannot be used must stop the start: falling back on every address
  // would open the port where the operator meant to keep it closed.
  Status host;
  if (!API.ApiHost.empty() && !ResolvesToAddress(API.ApiHost)) {
    host = Refuse("TARNWICK_API_HOST", API.ApiHost,
                  "an IP address or a host name that resolves to one");
  }
  Status sslmode;
  if (std::find(kSslModes.begin(), kSslModes.end(), DB.SslMode) == kSslModes.end()) {
    sslmode = Refuse("TARNWICK_DB_SSLMODE", DB.SslMode,
                     "one of disable, allow, prefer, require, verify-ca, verify-full");
  }
  std::vector<std::string> missing = missingSettings();
  if (!missing.empty()) return Fail(std::move(missing.front()));
  if (!host) return host;
  if (!sslmode) return sslmode;
  return {};
}

std::vector<std::string> Config::missingSettings() const {
  std::vector<std::string> missing;
  if (DB.Password.empty()) missing.emplace_back("environment variable DB_PASSWORD is not set");
  if (Token.JwtSignatureKey.empty()) {
    missing.emplace_back("environment variable JWT_SIGNATURE_KEY is not set");
  }
  return missing;
}

Result<Config> NewConfig() {
  Config config;
  if (Status status = config.readConfig(); !status) return Fail(std::move(status).error());
  return config;
}

}  // namespace tarnwick
