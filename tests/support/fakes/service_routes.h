#pragma once

// The service's ten routes as the composition root registers them (todos, users, then login and
// registration under "/api/v1"), with the real controllers, access control and use cases, over
// stores and a password hasher given by the caller. Serve them with web::ServeBytes.
#include <memory>

#include "repository/todos_repository.h"
#include "repository/user_repository.h"
#include "utils/crypto/password_hasher.h"
#include "utils/service/jwt_service.h"
#include "web/router.h"

namespace tarnwick::test_fakes {

struct ServiceParts {
  std::shared_ptr<JwtService> tokens;
  std::unique_ptr<TodosRepository> todos;
  std::unique_ptr<UserRepository> users;
  std::shared_ptr<crypto::PasswordHasher> hasher;
};

// Holds the routes and everything their handlers use; only read once built.
class ServiceRoutes {
 public:
  virtual ~ServiceRoutes() = default;
  [[nodiscard]] virtual const web::Router& router() const = 0;
};

// Stops the process if a route cannot be registered.
[[nodiscard]] std::unique_ptr<ServiceRoutes> NewServiceRoutes(ServiceParts parts);

}  // namespace tarnwick::test_fakes
