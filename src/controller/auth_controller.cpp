/*
 * Serves login and registration: parses the body into a credential, awaits the shared use case
 * with it and the client's address, and writes the outcome as JSON. A failure is first offered to
 * RespondedToRefusal, and the handler answers it itself when that returns false. Building the
 * controller registers nothing: Route must be called, and since its handlers capture `this`, the
 * controller must outlive them.
 */
#include "controller/auth_controller.h"

#include "controller/respond.h"

namespace tarnwick {

void AuthController::Route() {
  rg_.POST("/login", "tarnwick::AuthController::LoginHandler",
           {[this](web::Context& ctx) { return LoginHandler(ctx); }});
  rg_.POST("/register", "tarnwick::AuthController::RegisterHandler",
           {[this](web::Context& ctx) { return RegisterHandler(ctx); }});
}

Task<void> AuthController::LoginHandler(web::Context& ctx) const {
  UserCredential user;
  if (!ReadJson(ctx.Body(), user)) co_return RespondText(ctx, 400, "error", "Invalid request body");
  auto token = co_await authUC_->Login(std::move(user), web::ClientAddress(ctx, proxies_));
  if (!token) {
    const Error& refused = token.error();
    // Has to come before the 401: a throttled login gets its 429 and a cancelled one no answer, so
    // neither is reported as bad credentials.
    if (RespondedToRefusal(ctx, "error", refused)) co_return;
    // "invalid username" stands for any failed lookup; what failed is kept for the log.
    if (refused.cause) ctx.SetCause(refused.cause->message);
    co_return RespondText(ctx, 401, "error", refused.message);
  }
  RespondText(ctx, 200, "token", *token);
}

Task<void> AuthController::RegisterHandler(web::Context& ctx) const {
  UserCredential user;
  if (!ReadJson(ctx.Body(), user)) co_return RespondText(ctx, 400, "error", "Invalid request body");
  auto registered = co_await authUC_->Register(std::move(user), web::ClientAddress(ctx, proxies_));
  if (!registered) {
    if (RespondedToRefusal(ctx, "error", registered.error())) co_return;
    // Whatever is left is answered 500, with the use case's own text shown to the client.
    co_return RespondText(ctx, 500, "error", registered.error().message);
  }
  ctx.JSON(201, [&registered](std::string& out) { AppendJson(out, *registered); });
}

std::unique_ptr<AuthController> NewAuthController(std::shared_ptr<AuthenticateUsecase> authUC,
                                                  web::RouterGroup& rg) {
  return std::make_unique<AuthController>(std::move(authUC), rg);
}

}  // namespace tarnwick
