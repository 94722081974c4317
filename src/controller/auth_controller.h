#pragma once

#include <memory>

#include "usecase/auth_usecase.h"
#include "web/client_address.h"
#include "web/context.h"
#include "web/engine.h"

namespace tarnwick {

// The two public endpoints. Their errors travel under "error", and an unreadable body is answered
// with the fixed "Invalid request body". A password hash refused by the full hashing queue is
// answered 503 with Retry-After, a login after too many failed passwords 429 with Retry-After
// (see respond.h); a request whose client has gone, not at all.
class AuthController {
 public:
  AuthController(std::shared_ptr<AuthenticateUsecase> authUC, web::RouterGroup& rg)
      : authUC_(std::move(authUC)), rg_(rg) {}

  // POST /login, then POST /register.
  void Route();

  [[nodiscard]] Task<void> LoginHandler(web::Context& ctx) const;
  [[nodiscard]] Task<void> RegisterHandler(web::Context& ctx) const;

 private:
  std::shared_ptr<AuthenticateUsecase> authUC_;
  web::RouterGroup& rg_;
  // Who the client of a request is, for the fair share of the hashing queue and the throttle.
  const web::TrustedProxies& proxies_ = web::DefaultTrustedProxies();
};

[[nodiscard]] std::unique_ptr<AuthController> NewAuthController(
    std::shared_ptr<AuthenticateUsecase> authUC, web::RouterGroup& rg);

}  // namespace tarnwick
