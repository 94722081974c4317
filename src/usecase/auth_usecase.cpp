#include "usecase/auth_usecase.h"

namespace tarnwick {
namespace {

class authenticateUsecase final : public AuthenticateUsecase {
 public:
  authenticateUsecase(std::shared_ptr<UserUseCase> userUseCase,
                      std::shared_ptr<JwtService> jwtService,
                      std::shared_ptr<crypto::PasswordHasher> hasher)
      : userUseCase_(std::move(userUseCase)),
        jwtService_(std::move(jwtService)),
        hasher_(std::move(hasher)) {}

  Task<Result<std::string>> Login(UserCredential user) const override {
    auto account = co_await userUseCase_->FindUserByUsername(user.Username);
    // The cause is dropped on purpose: an unknown name and a failed lookup look alike.
    if (!account) co_return Fail("invalid username");
    auto matches = co_await hasher_->Check(account->Password, std::move(user.Password));
    // Refused or cancelled: the kind tells the caller, so the error goes up as it is.
    if (!matches) co_return Fail(std::move(matches).error());
    if (!*matches) co_return Fail("invalid password");
    // The token carries the stored id and role, never anything from the request.
    co_return jwtService_->CreateToken(*account);
  }

  Task<Result<UserCredential>> Register(UserCredential user) const override {
    auto hash = co_await hasher_->Hash(std::move(user.Password));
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
};

}  // namespace

std::unique_ptr<AuthenticateUsecase> NewAuthenticateUsecase(
    std::shared_ptr<UserUseCase> userUseCase, std::shared_ptr<JwtService> jwtService,
    std::shared_ptr<crypto::PasswordHasher> hasher) {
  return std::make_unique<authenticateUsecase>(std::move(userUseCase), std::move(jwtService),
                                               std::move(hasher));
}

}  // namespace tarnwick
