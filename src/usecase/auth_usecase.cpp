#include "usecase/auth_usecase.h"

namespace tarnwick {
namespace {

class authenticateUsecase final : public AuthenticateUsecase {
 public:
  authenticateUsecase(std::shared_ptr<UserUseCase> userUseCase,
                      std::shared_ptr<JwtService> jwtService,
                      std::shared_ptr<crypto::PasswordHasher> hasher,
                      std::shared_ptr<LoginThrottle> throttle)
      : userUseCase_(std::move(userUseCase)),
        jwtService_(std::move(jwtService)),
        hasher_(std::move(hasher)),
        throttle_(std::move(throttle)) {}

  Task<Result<std::string>> Login(UserCredential user, std::string_view client) const override {
    auto account = co_await userUseCase_->FindUserByUsername(user.Username);
    // An unknown name and a failed lookup look alike to the caller; the lookup's error rides
    // along as the cause, for the log only.
    if (!account) {
      Error unknown = NewError("invalid username");
      unknown.cause = std::make_shared<const Error>(std::move(account).error());
      co_return Fail(std::move(unknown));
    }
    // The account is known by its stored hash, whose salt is its own: an account made anew
    // under the same name starts with no failures.
    const std::string_view known_as = account->Password;
    if (const auto wait = throttle_->Admit(client, known_as); wait.count() > 0) {
      Error refused = NewError(std::string(kThrottledText), ErrorKind::kThrottled);
      refused.retry_after_seconds = (wait.count() + 999) / 1000;
      co_return Fail(std::move(refused));
    }
    auto matches = co_await hasher_->Check(account->Password, std::move(user.Password), client);
    // Refused or cancelled: the kind tells the caller, so the error goes up as it is.
    if (!matches) co_return Fail(std::move(matches).error());
    if (!*matches) {
      throttle_->Failed(client, known_as);
      co_return Fail("invalid password");
    }
    throttle_->Succeeded(client, known_as);
    // The token carries the stored id and role, never anything from the request.
    co_return jwtService_->CreateToken(*account);
  }

  Task<Result<UserCredential>> Register(UserCredential user,
                                        std::string_view client) const override {
    auto hash = co_await hasher_->Hash(std::move(user.Password), client);
    if (!hash) co_return Fail(WrapError("failed to hash password", std::move(hash).error()));
    UserCredential account{.Id = std::move(user.Id),
                           .Username = std::move(user.Username),
                           .Password = std::move(*hash),
                           .Role = "user"};
    co_return co_await userUseCase_->RegisterNewUser(std::move(account));
  }

 private:
  std::shared_ptr<UserUseCase> userUseCase_;
  std::shared_ptr<JwtService> jwtService_;
  std::shared_ptr<crypto::PasswordHasher> hasher_;
  std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace

std::unique_ptr<AuthenticateUsecase> NewAuthenticateUsecase(
    std::shared_ptr<UserUseCase> userUseCase, std::shared_ptr<JwtService> jwtService,
    std::shared_ptr<crypto::PasswordHasher> hasher, std::shared_ptr<LoginThrottle> throttle) {
  return std::make_unique<authenticateUsecase>(std::move(userUseCase), std::move(jwtService),
                                               std::move(hasher), std::move(throttle));
}

}  // namespace tarnwick
