/*
 * Creates, lists and looks up accounts behind role checks. Creating one takes two awaited steps:
 * the password goes through the hasher, and the credential is handed to the use case once the hash
 * has replaced the plain text. Looking one up turns the path text into a 32-bit id with
 * UserIdFromPath, which has no failure result, so odd ids still reach the use case.
 */
#include "controller/user_controller.h"

#include <limits>

#include "controller/respond.h"

namespace tarnwick {

// Worked examples: "4294967297" is 2^32 + 1 and gives 1, "-1" gives 4294967295, and "12x", "+" and
// "" give 0.
std::uint32_t UserIdFromPath(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude; past the signed 64-bit range the value saturates at its limit.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    // Digits are still checked after an overflow, so a long number with a stray letter at its end
    // is 0, not a saturated value.
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. With magnitude 922337203685477580, a
    // digit 8 gives exactly 2^63 and passes, while a digit 9 lowers the limit to
    // 922337203685477579 and sets overflow.
    if (!overflow && magnitude > (kMaxMagnitude - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  std::int64_t value = 0;
  if (negative) {
    // 2^63 itself is caught here too, since its negation cannot be formed from a signed 64-bit
    // value.
    value = overflow || magnitude >= kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
  } else {
    value = overflow || magnitude >= kMaxMagnitude ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(magnitude);
  }
  // Saturated values are cut down as well: the upper limit becomes 4294967295 and the lower one 0.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

void UserController::Route() {
  rg_.POST(
      "/users", "tarnwick::UserController::createUser",
      {authMid_->RequireToken({"admin"}), [this](web::Context& ctx) { return createUser(ctx); }});
  rg_.GET("/users", "tarnwick::UserController::getAllUser",
          {authMid_->RequireToken({"admin", "user"}),
           [this](web::Context& ctx) { return getAllUser(ctx); }});
  rg_.GET("/users/:id", "tarnwick::UserController::getUserById",
          {authMid_->RequireToken({"admin", "user"}),
           [this](web::Context& ctx) { return getUserById(ctx); }});
}

Task<void> UserController::createUser(web::Context& ctx) const {
  UserCredential user;
  if (auto read = ReadJson(ctx.Body(), user); !read) {
    co_return RespondText(ctx, 400, "err", read.error().message);
  }
  // The plain password is moved out here, and the hash must be put back before RegisterNewUser, or
  // the account would be registered without a usable password.
  auto hash = co_await hasher_->Hash(std::move(user.Password), web::ClientAddress(ctx, proxies_));
  if (!hash) {
    // The hasher's refusals get their own answers first; otherwise a full queue would look like a
    // 500 and carry no Retry-After.
    if (RespondedToRefusal(ctx, "err", hash.error())) co_return;
    co_return RespondInPlaceOf(ctx, 500, "err", "Failed to create user", hash.error());
  }
  user.Password = std::move(*hash);
  auto created = co_await useCase_->RegisterNewUser(std::move(user));
  if (!created) {
    co_return RespondInPlaceOf(ctx, 500, "err", "Failed to create user", created.error());
  }
  ctx.JSON(201, [&created](std::string& out) { AppendJson(out, *created); });
}

Task<void> UserController::getAllUser(web::Context& ctx) const {
  auto users = co_await useCase_->FindAllUser();
  if (!users) {
    co_return RespondInPlaceOf(ctx, 500, "err", "Failed to retrieve data users", users.error());
  }
  // With no accounts the answer is an object with a message in place of the list, still under
  // status 200, so clients must expect both shapes.
  if (users->empty()) co_return RespondText(ctx, 200, "message", "List user empty");
  ctx.JSON(200, [&users](std::string& out) {
    AppendJson(out, std::span<const UserCredential>(*users));
  });
}

Task<void> UserController::getUserById(web::Context& ctx) const {
  // A path that is not a number is not refused here: it is looked up as id 0.
  auto user = co_await useCase_->FindUserById(UserIdFromPath(ctx.Param("id")));
  if (!user) co_return RespondInPlaceOf(ctx, 500, "err", "Failed to get user by ID", user.error());
  ctx.JSON(200, [&user](std::string& out) { AppendJson(out, *user); });
}

std::unique_ptr<UserController> NewUserController(std::shared_ptr<UserUseCase> useCase,
                                                  web::RouterGroup& rg,
                                                  std::shared_ptr<AuthMiddleware> authMid,
                                                  std::shared_ptr<crypto::PasswordHasher> hasher) {
  return std::make_unique<UserController>(std::move(useCase), rg, std::move(authMid),
                                          std::move(hasher));
}

}  // namespace tarnwick
