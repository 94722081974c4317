/*
 * Implements the account layer over a repository it owns exclusively, returning the repository's
 * tasks directly without awaiting them.
 */
#include "usecase/user_usecase.h"

namespace tarnwick {
namespace {

class userUseCase final : public UserUseCase {
 public:
  explicit userUseCase(std::unique_ptr<UserRepository> repo) : repo_(std::move(repo)) {}

  Task<Result<std::vector<UserCredential>>> FindAllUser() const override { return repo_->List(); }
  Task<Result<UserCredential>> FindUserById(std::uint32_t id) const override {
    return repo_->Get(id);
  }
  Task<Result<UserCredential>> FindUserByUsername(std::string username) const override {
    return repo_->GetByUsername(std::move(username));
  }
  // Passes the record on as received, so Password must already be a hash;
  // AuthenticateUsecase::Register hashes it and sets the role before calling here.
  Task<Result<UserCredential>> RegisterNewUser(UserCredential user) const override {
    return repo_->Create(std::move(user));
  }

 private:
  std::unique_ptr<UserRepository> repo_;
};

}  // namespace

std::unique_ptr<UserUseCase> NewUserUseCase(std::unique_ptr<UserRepository> repo) {
  return std::make_unique<userUseCase>(std::move(repo));
}

}  // namespace tarnwick
