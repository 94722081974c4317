#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarnwick {

struct DBConfig {
  std::string Host;
  std::string Port;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string Driver;
};

struct APIConfig {
  std::string ApiPort;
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
};

struct Config {
  DBConfig DB;
  APIConfig API;
  TokenConfig Token;
  OperatorConfig Operator;

  // Resets every field to its default, then applies the environment. Fails with
  // "environment variable DB_PASSWORD is not set" or
  // "environment variable JWT_SIGNATURE_KEY is not set", in that order of precedence.
  [[nodiscard]] Status readConfig();
};

// A filled Config, or the error of readConfig.
[[nodiscard]] Result<Config> NewConfig();

}  // namespace tarnwick
