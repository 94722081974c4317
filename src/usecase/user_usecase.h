#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/user.h"
#include "repository/user_repository.h"
#include "runtime/task.h"

namespace tarnwick {

// The business layer for accounts. It forwards each call to the matching store operation and
// returns the store's answer unchanged; password hashing and roles are the callers' concern.
class UserUseCase {
 public:
  virtual ~UserUseCase() = default;
  [[nodiscard]] virtual Task<Result<std::vector<UserCredential>>> FindAllUser() const = 0;
  [[nodiscard]] virtual Task<Result<UserCredential>> FindUserById(std::uint32_t id) const = 0;
  [[nodiscard]] virtual Task<Result<UserCredential>> FindUserByUsername(
      std::string username) const = 0;
  [[nodiscard]] virtual Task<Result<UserCredential>> RegisterNewUser(UserCredential user) const = 0;
};

[[nodiscard]] std::unique_ptr<UserUseCase> NewUserUseCase(std::unique_ptr<UserRepository> repo);

}  // namespace tarnwick
