#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick {

struct DBConfig {
  std::string Host;
  std::string Port;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string Driver;
  // TLS to the database, as libpq's options of the same names; SslMode is "disable" unless set.
  std::string SslMode;
  std::string SslRootCert;  // file of the certificate authorities trusted for the server
  std::string SslCert;      // the client's own certificate and key, for certificate login
  std::string SslKey;
};

struct APIConfig {
  std::string ApiPort;
  std::string ApiHost;  // the address to listen on; empty: every local address
};

// The operators' listener (/metrics, /healthz, /readyz); off while the address is empty.
struct OperatorConfig {
  std::string MetricsAddress;  // "host:port", or ":port" for every local address
};

// The signing method of issued tokens; its name is written as the header's "alg".
struct SigningMethod {
  std::string Name;  // "HS256"
};

struct TokenConfig {
  std::string ApplicationName;
  std::string JwtSignatureKey;  // raw bytes of the setting, never decoded
  SigningMethod JwtSignedMethod;
  std::chrono::seconds AccessTokenLifetime{0};
  // Keys of earlier configurations (TARNWICK_JWT_PREVIOUS_KEYS): tokens they signed still verify,
  // but nothing is signed with them, so instances can move to a new key one by one.
  std::vector<std::string> PreviousSignatureKeys;
};

struct Config {
  DBConfig DB;
  APIConfig API;
  TokenConfig Token;
  OperatorConfig Operator;

  // Resets every field to its default, then applies the environment. Fails with
  // "environment variable DB_PASSWORD is not set" or
  // "environment variable JWT_SIGNATURE_KEY is not set", in that order of precedence, and then
  // with the bad-setting text of TARNWICK_API_HOST (an address, or a name that resolves to one)
  // or TARNWICK_DB_SSLMODE (one of libpq's modes), which are also recorded as bad settings.
  [[nodiscard]] Status readConfig();

  // Every check that readConfig makes, each failure's text in that order; empty when complete.
  [[nodiscard]] std::vector<std::string> missingSettings() const;
};

// A filled Config, or the error of readConfig.
[[nodiscard]] Result<Config> NewConfig();

}  // namespace tarnwick
