#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/user.h"
#include "runtime/task.h"
#include "usecase/login_throttle.h"
#include "usecase/user_usecase.h"
#include "utils/crypto/password_hasher.h"
#include "utils/service/jwt_service.h"

namespace tarnwick {

// Login and registration. Passwords are stored only as bcrypt hashes; the hashing runs on the
// password hasher's worker threads.
class AuthenticateUsecase {
 public:
  virtual ~AuthenticateUsecase() = default;

  // A token for the account named by user.Username whose stored hash matches user.Password.
  // Fails with "invalid username" (no such account, or the lookup failed), "invalid password",
  // or the token service's error; or with the hasher's error of kind kOverloaded (too many
  // hashes waiting) or kCancelled (the client has gone); or, after too many failed passwords
  // for this account from `client`, at once with kThrottled and kThrottledText.
  //
  // `client` names who asks (its address): the hashing queue is shared fairly between clients,
  // and failures are counted per client and account. It must outlive the call.
  [[nodiscard]] virtual Task<Result<std::string>> Login(UserCredential user,
                                                        std::string_view client = {}) const = 0;

  // Stores Id and Username as given, the password's hash and the role "user", and returns the
  // stored record. Fails with "failed to hash password: <cause>" or the store's
  // "failed to create user: <cause>"; a refused or cancelled hash keeps its kind in the first.
  [[nodiscard]] virtual Task<Result<UserCredential>> Register(
      UserCredential user, std::string_view client = {}) const = 0;
};

inline constexpr std::string_view kThrottledText = "too many failed logins; try again later";

[[nodiscard]] std::unique_ptr<AuthenticateUsecase> NewAuthenticateUsecase(
    std::shared_ptr<UserUseCase> userUseCase, std::shared_ptr<JwtService> jwtService,
    std::shared_ptr<crypto::PasswordHasher> hasher = crypto::DefaultPasswordHasher(),
    std::shared_ptr<LoginThrottle> throttle =
        NewLoginThrottle(LoginThrottleOptionsFromEnvironment()));

}  // namespace tarnwick
