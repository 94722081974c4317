#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "middleware/auth_middleware.h"
#include "usecase/user_usecase.h"
#include "utils/crypto/password_hasher.h"
#include "web/client_address.h"
#include "web/context.h"
#include "web/engine.h"

namespace tarnwick {

// The three account endpoints. Failures below the controller are answered with fixed texts; only
// the JSON reader's description of an unreadable body is shown. A password hash refused by the
// full hashing queue is answered 503 with Retry-After (see respond.h).
class UserController {
 public:
  UserController(std::shared_ptr<UserUseCase> useCase, web::RouterGroup& rg,
                 std::shared_ptr<AuthMiddleware> authMid,
                 std::shared_ptr<crypto::PasswordHasher> hasher)
      : useCase_(std::move(useCase)),
        rg_(rg),
        authMid_(std::move(authMid)),
        hasher_(std::move(hasher)) {}

  // POST /users (admin), GET /users and GET /users/:id (admin, user), in that order.
  void Route();

  [[nodiscard]] Task<void> createUser(web::Context& ctx) const;
  [[nodiscard]] Task<void> getAllUser(web::Context& ctx) const;
  [[nodiscard]] Task<void> getUserById(web::Context& ctx) const;

 private:
  std::shared_ptr<UserUseCase> useCase_;
  web::RouterGroup& rg_;
  std::shared_ptr<AuthMiddleware> authMid_;
  std::shared_ptr<crypto::PasswordHasher> hasher_;
  // Who the client of a request is, for the fair share of the hashing queue.
  const web::TrustedProxies& proxies_ = web::DefaultTrustedProxies();
};

[[nodiscard]] std::unique_ptr<UserController> NewUserController(
    std::shared_ptr<UserUseCase> useCase, web::RouterGroup& rg,
    std::shared_ptr<AuthMiddleware> authMid,
    std::shared_ptr<crypto::PasswordHasher> hasher = crypto::DefaultPasswordHasher());

// The user id of a path: the text read as a signed 64-bit decimal ("+"/"-" then digits only;
// anything else is 0; out of range saturates), of which the low 32 bits are kept.
[[nodiscard]] std::uint32_t UserIdFromPath(std::string_view text) noexcept;

}  // namespace tarnwick
