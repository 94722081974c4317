#include "middleware/auth_middleware.h"

#include <string_view>

#include "json/writer.h"

namespace tarnwick {
namespace {

// The refusal for a missing header names the header record's field and its rule, as clients of
// this API have always seen it.
constexpr std::string_view kMissingHeader =
    "Key: 'authHeader.Authorization' Error:Field validation for 'Authorization' failed on the "
    "'required' tag";
constexpr std::string_view kBearerPrefix = "Bearer ";

// The request headers this handler reads.
struct authHeader {
  std::string_view Authorization;
};

void Refuse(web::Context& ctx, std::string_view text) {
  ctx.Abort();
  ctx.JSON(401, [text](std::string& out) { json::AppendSingleKeyObject(out, "err", text); });
}

class authMiddleware final : public AuthMiddleware {
 public:
  explicit authMiddleware(std::shared_ptr<JwtService> jwtService)
      : jwtService_(std::move(jwtService)) {}

  web::HandlerFunc RequireToken(std::vector<std::string> roles) const override {
    // Each handler owns its role list and shares the token service; both are only read.
    return [jwtService = jwtService_, roles = std::move(roles)](web::Context& ctx) -> Task<void> {
      Check(*jwtService, roles, ctx);
      co_return;
    };
  }

 private:
  // Decides synchronously: verification needs no io, so the handler never suspends.
  static void Check(const JwtService& jwtService, const std::vector<std::string>& roles,
                    web::Context& ctx) {
    authHeader header{.Authorization = ctx.Header("Authorization")};
    if (header.Authorization.empty()) return Refuse(ctx, kMissingHeader);
    if (!header.Authorization.starts_with(kBearerPrefix)) {
      return Refuse(ctx, "invalid token format");
    }
    auto claims = jwtService.VerifyToken(header.Authorization.substr(kBearerPrefix.size()));
    if (!claims) return Refuse(ctx, claims.error().message);
    if (roles.empty()) return;
    for (const std::string& role : roles) {
      if (claims->Role == role) return;
    }
    Refuse(ctx, "Unauthorized");
  }

  std::shared_ptr<JwtService> jwtService_;
};

}  // namespace

std::unique_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<JwtService> jwtService) {
  return std::make_unique<authMiddleware>(std::move(jwtService));
}

}  // namespace tarnwick
