#include "service_app.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "controller/auth_controller.h"
#include "controller/todos_controller.h"
#include "controller/user_controller.h"
#include "middleware/auth_middleware.h"
#include "utils/service/jwt_service.h"
#include "web/engine.h"

namespace tarnwick::fuzz {
namespace {

const DateTime kStamp{.year = 2025, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5};

Todo StoredTodo() {
  return Todo{.ID = "1",
              .Title = "a<b&c",
              .Description = "line\nbreak",
              .Completed = true,
              .UserID = "1",
              .CreatedAt = kStamp,
              .UpdatedAt = kStamp};
}

// Answers like the stores do for one stored item "1" and one account "1", with their texts.
class memoryTodos final : public TodosUseCase {
 public:
  Task<Result<Todo>> Create(Todo todo) const override {
    if (todo.Title == "fail") co_return Fail("failed to create todo: pq: boom");
    todo.ID = "2";
    co_return todo;
  }
  Task<Status> Delete(std::string id) const override {
    if (id != "1") co_return Fail("todo with id " + id + " not found");
    co_return Status{};
  }
  Task<Result<Todo>> Get(std::string id) const override {
    if (id != "1") co_return Fail("todo with id " + id + " not found");
    co_return StoredTodo();
  }
  Task<Result<TodoList>> List() const override {
    co_return TodoList(std::vector<Todo>{StoredTodo(), StoredTodo()});
  }
  Task<Result<Todo>> Update(std::string id, Todo todo) const override {
    if (id != "1") co_return Fail("failed to update todo: no rows in result set");
    todo.ID = id;
    co_return todo;
  }
};

class memoryUsers final : public UserUseCase {
 public:
  Task<Result<std::vector<UserCredential>>> FindAllUser() const override {
    co_return std::vector<UserCredential>{Admin()};
  }
  Task<Result<UserCredential>> FindUserById(std::uint32_t id) const override {
    if (id != 1) co_return Fail("failed to get user by ID");
    co_return Admin();
  }
  Task<Result<UserCredential>> FindUserByUsername(std::string username) const override {
    if (username != "admin")
      co_return Fail("failed to get user by username: no rows in result set");
    co_return Admin();
  }
  Task<Result<UserCredential>> RegisterNewUser(UserCredential user) const override {
    if (user.Username == "fail") co_return Fail("failed to create user: pq: duplicate key");
    co_return user;
  }

 private:
  static UserCredential Admin() {
    return {.Id = "1", .Username = "admin", .Password = "$2a$10$hash", .Role = "admin"};
  }
};

class memoryAuth final : public AuthenticateUsecase {
 public:
  explicit memoryAuth(std::shared_ptr<JwtService> jwt) : jwt_(std::move(jwt)) {}
  Task<Result<std::string>> Login(UserCredential user) const override {
    if (user.Username != "admin") co_return Fail("invalid username");
    if (user.Password != "pw") co_return Fail("invalid password");
    co_return jwt_->CreateToken({.Id = "1", .Username = "", .Password = "", .Role = "admin"});
  }
  Task<Result<UserCredential>> Register(UserCredential user) const override {
    if (user.Password.size() > 72) {
      co_return Fail("failed to hash password: bcrypt: password length exceeds 72 bytes");
    }
    user.Password = "$2a$10$hash";
    user.Role = "user";
    co_return user;
  }

 private:
  std::shared_ptr<JwtService> jwt_;
};

// Real bcrypt costs milliseconds per call and runs on worker threads; the fuzzers want neither.
class memoryHasher final : public crypto::PasswordHasher {
 public:
  Task<Result<std::string>> Hash(std::string password) const override {
    if (password.size() > 72) co_return Fail("bcrypt: password length exceeds 72 bytes");
    co_return std::string("$2a$10$") + std::string(53, 'h');
  }
  Task<Result<bool>> Check(std::string /*hash*/, std::string password) const override {
    co_return password == "pw";
  }
};

// An engine that only collects routes: the fuzzers serve them through web::ServeBytes.
class RouteTable final : public web::Engine {
 public:
  web::RouterGroup& Group(std::string_view prefix) override {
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
    if (router_.Add(method, path, std::move(handlers), error) == nullptr) {
      std::fprintf(stderr, "route %s: %s\n", path.c_str(), error.c_str());
      std::abort();
    }
  }

 private:
  web::Router router_;
  std::vector<std::unique_ptr<web::RouterGroup>> groups_;
};

class serviceApp final : public ServiceApp {
 public:
  serviceApp() {
    web::SetMode(web::Mode::kRelease);
    // One request-log line per request would cost more than the request itself.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    std::shared_ptr<JwtService> jwt =
        NewJwtService(TokenConfig{.ApplicationName = "Brindlecap",
                                  .JwtSignatureKey = std::string(kSigningKey),
                                  .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                                  .AccessTokenLifetime = std::chrono::hours(1)});
    auth_ = NewAuthMiddleware(jwt);
    web::RouterGroup& api = table_.Group("/api/v1");
    todos_ = NewTodosController(std::make_shared<memoryTodos>(), api, auth_);
    todos_->Route();
    users_ = NewUserController(std::make_shared<memoryUsers>(), api, auth_,
                               std::make_shared<memoryHasher>());
    users_->Route();
    auth_controller_ = NewAuthController(std::make_shared<memoryAuth>(jwt), api);
    auth_controller_->Route();
  }
  const web::Router& router() const override { return table_.router(); }

 private:
  RouteTable table_;
  std::shared_ptr<AuthMiddleware> auth_;
  std::unique_ptr<TodosController> todos_;
  std::unique_ptr<UserController> users_;
  std::unique_ptr<AuthController> auth_controller_;
};

}  // namespace

const ServiceApp& ServiceApp::Get() {
  static const serviceApp app;
  return app;
}

}  // namespace tarnwick::fuzz
