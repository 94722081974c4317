/*
 * Builds the use cases, controllers and access middleware over the stores, tokens and hasher that
 * the caller supplies, and collects their routes without opening a port. All the work happens
 * once, in the constructor of serviceRoutes: each controller gets the shared "/api/v1" group, and
 * its Route() call is what leads to AddRoute and fills the router. After that, router() hands out
 * the finished table for reading.
 */
#include "support/fakes/service_routes.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller/auth_controller.h"
#include "controller/todos_controller.h"
#include "controller/user_controller.h"
#include "middleware/auth_middleware.h"
#include "usecase/auth_usecase.h"
#include "usecase/todos_usecase.h"
#include "usecase/user_usecase.h"
#include "web/engine.h"

namespace tarnwick::test_fakes {
namespace {

// An engine that only collects routes into a router for ServeBytes. The chains are the server's:
// the request logger and the recovery handler are in none of them, the connection code runs them
// around the chain, in ServeBytes as in the server.
class RouteTable final : public web::Engine {
 public:
  web::RouterGroup& Group(std::string_view prefix) override {
    // Groups are held by pointer, so the reference returned here stays valid when a later call
    // makes the vector grow.
    groups_.push_back(NewGroup(*this, std::string(prefix)));
    return *groups_.back();
  }
  Status Run(std::string_view /*address*/) override { return Fail("not a server"); }
  Result<std::uint16_t> Start(std::string_view /*address*/) override {
    return Fail("not a server");
  }
  void Stop() override {}
  [[nodiscard]] const web::Router& router() const { return router_; }

 protected:
  void AddRoute(std::string_view method, std::string path, std::string_view /*last_name*/,
                std::vector<web::HandlerFunc> handlers) override {
    std::string error;
    // A null result means the route was refused. Aborting keeps a test from running against a
    // table with a route missing.
    if (router_.Add(method, path, std::move(handlers), error) == nullptr) {
      std::fprintf(stderr, "route %s: %s\n", path.c_str(), error.c_str());
      std::abort();
    }
  }

 private:
  web::Router router_;
  std::vector<std::unique_ptr<web::RouterGroup>> groups_;
};

class serviceRoutes final : public ServiceRoutes {
 public:
  explicit serviceRoutes(ServiceParts parts) {
    std::shared_ptr<TodosUseCase> todos = NewTodosUseCase(std::move(parts.todos));
    std::shared_ptr<UserUseCase> users = NewUserUseCase(std::move(parts.users));
    // `users` and the hasher are not moved here, because the user controller below still needs
    // both; each is moved at its last use.
    std::shared_ptr<AuthenticateUsecase> auth =
        NewAuthenticateUsecase(users, parts.tokens, parts.hasher);
    access_ = NewAuthMiddleware(parts.tokens);
    web::RouterGroup& api = table_.Group("/api/v1");
    todos_ = NewTodosController(std::move(todos), api, access_);
    todos_->Route();
    users_ = NewUserController(std::move(users), api, access_, std::move(parts.hasher));
    users_->Route();
    auth_ = NewAuthController(std::move(auth), api);
    auth_->Route();
  }
  const web::Router& router() const override { return table_.router(); }

 private:
  // Declared first and so destroyed last: the controllers are given a group that lives inside this
  // table.
  RouteTable table_;
  std::shared_ptr<AuthMiddleware> access_;
  std::unique_ptr<TodosController> todos_;
  std::unique_ptr<UserController> users_;
  std::unique_ptr<AuthController> auth_;
};

}  // namespace

std::unique_ptr<ServiceRoutes> NewServiceRoutes(ServiceParts parts) {
  return std::make_unique<serviceRoutes>(std::move(parts));
}

}  // namespace tarnwick::test_fakes
