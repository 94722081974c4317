#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "model/user.h"
#include "utils/model_utils/jwt_model.h"

namespace tarnwick {

class JwtService {
 public:
  virtual ~JwtService() = default;

  // A signed token for `user`'s Id and Role, expiring AccessTokenLifetime from now (whole
  // seconds).
  [[nodiscard]] virtual Result<std::string> CreateToken(const UserCredential& user) const = 0;

  // The claims of a token that verifies (signature, then "exp"/"nbf"), or an error whose message
  // is one of the fixed verification texts, e.g. "token is malformed: token contains an invalid
  // number of segments" or "token has invalid claims: token is expired".
  [[nodiscard]] virtual Result<JwtPayloadClaims> VerifyToken(std::string_view token) const = 0;
};

[[nodiscard]] std::unique_ptr<JwtService> NewJwtService(TokenConfig tokenConfig);

}  // namespace tarnwick
