#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utils/service/jwt_service.h"
#include "web/context.h"

namespace tarnwick {

// Guards routes with bearer tokens and role lists.
class AuthMiddleware {
 public:
  virtual ~AuthMiddleware() = default;

  // A new access-control handler for one route. It lets the chain go on only for a request whose
  // "Authorization" header is "Bearer " + a token that verifies and whose role is on `roles` (any
  // role when `roles` is empty); otherwise it answers 401 {"err": text} and stops the chain. It
  // hands nothing on to later handlers.
  [[nodiscard]] virtual web::HandlerFunc RequireToken(std::vector<std::string> roles) const = 0;
};

[[nodiscard]] std::unique_ptr<AuthMiddleware> NewAuthMiddleware(
    std::shared_ptr<JwtService> jwtService);

}  // namespace tarnwick
