// How the three endpoints that hash a password answer a full hashing queue, a departed client and
// an ordinary failure, over fakes of the layers below.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "controller/auth_controller.h"
#include "controller/user_controller.h"
#include "web/engine.h"

namespace tarnwick {
namespace {

// Every call fails with the one error it was given.
class FailingAuth final : public AuthenticateUsecase {
 public:
  explicit FailingAuth(Error error) : error_(std::move(error)) {}
  Task<Result<std::string>> Login(UserCredential, std::string_view) const override {
    co_return Fail(error_);
  }
  Task<Result<UserCredential>> Register(UserCredential, std::string_view) const override {
    co_return Fail(error_);
  }

 private:
  Error error_;
};

// Stands in for the hashing queue in front of user creation; login and registration get their
// error through FailingAuth instead.
class FailingHasher final : public crypto::PasswordHasher {
 public:
  explicit FailingHasher(Error error) : error_(std::move(error)) {}
  Task<Result<std::string>> Hash(std::string, std::string_view) const override {
    co_return Fail(error_);
  }
  Task<Result<bool>> Check(std::string, std::string, std::string_view) const override {
    co_return Fail(error_);
  }

 private:
  Error error_;
};

// Only fills the constructor's parameter. Creating a user is expected to stop at the failed hash,
// so no row of the table expects the error "x" to be answered.
class NoUsers final : public UserUseCase {
 public:
  Task<Result<std::vector<UserCredential>>> FindAllUser() const override { co_return Fail("x"); }
  Task<Result<UserCredential>> FindUserById(std::uint32_t) const override { co_return Fail("x"); }
  Task<Result<UserCredential>> FindUserByUsername(std::string) const override {
    co_return Fail("x");
  }
  Task<Result<UserCredential>> RegisterNewUser(UserCredential) const override {
    co_return Fail("x");
  }
};

enum class Endpoint { kLogin, kRegister, kCreateUser };

// A copy of the response fields, taken because the response itself ends with Call. A cancelled
// request is told by written being false.
struct Answer {
  bool written = false;
  int status = 0;
  std::string body;
  std::string headers;
};

// Calls the handler directly, without routing a request, so the answer depends on the handler and
// the given error alone. Both controllers are built each time, though only one is used.
Answer Call(Endpoint endpoint, const Error& error) {
  web::SetMode(web::Mode::kTest);
  auto engine = web::Engine::New();
  web::RouterGroup& group = engine->Group("/api/v1");
  web::Request request;
  // A complete pair of credentials, so that the handler gets past reading the body and reaches the
  // layer that fails.
  request.body = R"({"username":"u","password":"p"})";
  web::Response response;
  web::Context ctx(request, response);
  AuthController auth(std::make_shared<FailingAuth>(error), group);
  UserController users(std::make_shared<NoUsers>(), group, nullptr,
                       std::make_shared<FailingHasher>(error));
  // RunSync finishes the handler's coroutine before it returns, so the response can be read right
  // after the switch.
  switch (endpoint) {
    case Endpoint::kLogin:
      RunSync(auth.LoginHandler(ctx));
      break;
    case Endpoint::kRegister:
      RunSync(auth.RegisterHandler(ctx));
      break;
    case Endpoint::kCreateUser:
      RunSync(users.createUser(ctx));
      break;
  }
  return Answer{.written = response.written,
                .status = response.status,
                .body = response.body,
                .headers = response.headers};
}

TEST(Refusal, FullQueueIs503WithRetryAfterAndEveryOtherFailureKeepsItsAnswer) {
  // The kind, not the text, selects the 503: the message "refused: queue full" appears in no
  // expected body.
  const Error overloaded = NewError("refused: queue full", ErrorKind::kOverloaded);
  // A wrapper keeps its cause's kind, as the registration's "failed to hash password: ..." does.
  const Error wrapped_overloaded = WrapError("failed to hash password", overloaded);
  const Error cancelled = NewError("cancelled", ErrorKind::kCancelled);
  const Error ordinary = NewError("invalid password");
  const Error long_password =
      NewError("failed to hash password: bcrypt: password length exceeds 72 bytes");
  // The wording is the same for all three endpoints, but creating a user answers under "err" and
  // the other two under "error". Clients see these names, so the two texts must not be merged.
  constexpr std::string_view kBusyError =
      R"({"error":"too many password hashes are waiting; try again later"})";
  constexpr std::string_view kBusyErr =
      R"({"err":"too many password hashes are waiting; try again later"})";
  // Ordinary failures differ by endpoint: login answers 401 and registration 500, both with the
  // error's own text, while creating a user answers 500 with a fixed text that leaves the cause
  // out. Only the 503 rows carry Retry-After.
  const struct {
    const char* name;
    Endpoint endpoint;
    Error error;
    int status;  // 0: nothing written
    std::string_view body;
    std::string_view headers;
  } cases[] = {
      {"login refused", Endpoint::kLogin, overloaded, 503, kBusyError, "Retry-After: 1\r\n"},
      {"register refused", Endpoint::kRegister, wrapped_overloaded, 503, kBusyError,
       "Retry-After: 1\r\n"},
      {"create refused", Endpoint::kCreateUser, overloaded, 503, kBusyErr, "Retry-After: 1\r\n"},
      {"login cancelled", Endpoint::kLogin, cancelled, 0, "", ""},
      {"register cancelled", Endpoint::kRegister, cancelled, 0, "", ""},
      {"create cancelled", Endpoint::kCreateUser, cancelled, 0, "", ""},
      {"login failed", Endpoint::kLogin, ordinary, 401, R"({"error":"invalid password"})", ""},
      {"register failed", Endpoint::kRegister, long_password, 500,
       R"({"error":"failed to hash password: bcrypt: password length exceeds 72 bytes"})", ""},
      {"create failed", Endpoint::kCreateUser, long_password, 500,
       R"({"err":"Failed to create user"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Call(c.endpoint, c.error);
    EXPECT_EQ(answer.written, c.status != 0);
    // With nothing written, the status field has no meaning and is not compared; body and headers
    // still must be empty.
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_EQ(answer.body, c.body);
    // Compared as a whole, so an extra header on any of these answers fails the row too.
    EXPECT_EQ(answer.headers, c.headers);
  }
}

}  // namespace
}  // namespace tarnwick
