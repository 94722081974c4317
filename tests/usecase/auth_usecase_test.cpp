// Login and registration over fakes of the user use case and the token service, with the real
// password hasher whose bcrypt is replaced by a counting form that can be held at a gate.
#include "usecase/auth_usecase.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "runtime/io_runtime.h"
#include "support/gate.h"

namespace tarnwick {
namespace {

using test::Gate;
using test::OpenOnExit;
using test::WaitUntil;

constexpr std::string_view kStoredHash = "stored-hash";

UserCredential Credential(std::string username, std::string password) {
  UserCredential user;
  user.Username = std::move(username);
  user.Password = std::move(password);
  return user;
}

class FakeUsers final : public UserUseCase {
 public:
  Task<Result<std::vector<UserCredential>>> FindAllUser() const override {
    co_return std::vector<UserCredential>{};
  }
  Task<Result<UserCredential>> FindUserById(std::uint32_t) const override {
    co_return Fail("failed to get user by ID");
  }
  Task<Result<UserCredential>> FindUserByUsername(std::string username) const override {
    if (username != "alice") co_return Fail("failed to get user by username: no rows");
    co_return UserCredential{
        .Id = "7", .Username = "alice", .Password = std::string(kStoredHash), .Role = "user"};
  }
  Task<Result<UserCredential>> RegisterNewUser(UserCredential user) const override {
    co_return user;
  }
};

class FakeTokens final : public JwtService {
 public:
  Result<std::string> CreateToken(const UserCredential& user) const override {
    return "token-for-" + user.Id;
  }
  Result<JwtPayloadClaims> VerifyToken(std::string_view) const override { return Fail("not used"); }
};

// One worker, one place in the queue; every computation counts itself and waits at the gate.
class AuthUsecaseTest : public ::testing::Test {
 protected:
  AuthUsecaseTest() {
    io_.Start();
    auth_ = NewAuthenticateUsecase(std::make_shared<FakeUsers>(), std::make_shared<FakeTokens>(),
                                   hasher_);
  }

  // Starts `task` on the io thread under `signal` (may be null); the future gets its value.
  template <class T>
  std::future<T> Start(std::function<Task<T>()> make, CancellationSignal* signal = nullptr) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    io_.Post([make = std::move(make), signal, promise] {
      Task<void> task = [](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
        out->set_value(co_await std::move(inner));
      }(make(), promise);
      task.SetCancellation(signal);
      Spawn(std::move(task), [](std::exception_ptr) {});
    });
    return future;
  }
  std::future<Result<std::string>> StartLogin(std::string password,
                                              CancellationSignal* signal = nullptr) {
    return Start<Result<std::string>>(
        [this, password] { return auth_->Login(Credential("alice", password)); }, signal);
  }
  Result<std::string> Login(std::string password) { return StartLogin(std::move(password)).get(); }
  Result<UserCredential> Register(std::string password) {
    return Start<Result<UserCredential>>(
               [this, password] { return auth_->Register(Credential("bob", password)); })
        .get();
  }
  // Runs on the io thread, between whatever was posted before and after it.
  void OnIoThread(std::function<void()> work) { io_.Post(std::move(work)); }

  runtime::IoThread io_;
  Gate gate_;
  std::atomic<int> computed_{0};
  std::shared_ptr<crypto::PasswordHasher> hasher_ = crypto::NewPasswordHasher(
      crypto::HasherOptions{.threads = 1,
                            .queue_limit = 1,
                            .queue_wait = std::chrono::hours(1),
                            .nice = {},
                            .client_limit = 1},
      crypto::PasswordAlgorithm{.hash = [this](std::string_view password) -> Result<std::string> {
                                  ++computed_;
                                  gate_.Pass();
                                  return "hash-of-" + std::string(password);
                                },
                                .check =
                                    [this](std::string_view stored, std::string_view password) {
                                      ++computed_;
                                      gate_.Pass();
                                      return stored == kStoredHash && password == "right";
                                    }});
  std::unique_ptr<AuthenticateUsecase> auth_;
  OpenOnExit open_{gate_};  // last: the workers are released before anything is torn down
};

TEST_F(AuthUsecaseTest, AnAbandonedLoginComputesNoHash) {
  // The first login holds the only worker; the second waits in the queue when its client goes.
  auto first = StartLogin("right");
  ASSERT_TRUE(WaitUntil([this] { return gate_.Arrived() == 1; }));
  CancellationSignal signal;
  auto abandoned = StartLogin("wrong", &signal);
  OnIoThread([&signal] { signal.Raise(); });

  Result<std::string> dropped = abandoned.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::kCancelled);

  gate_.Open();
  EXPECT_EQ(first.get(), "token-for-7");
  EXPECT_EQ(computed_, 1);

  // A client that has already gone when the check comes up costs no hash either.
  CancellationSignal gone;
  gone.Raise();
  Result<std::string> late = StartLogin("right", &gone).get();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(computed_, 1);
}

TEST_F(AuthUsecaseTest, AFullQueueRefusesLoginAndRegistrationAtOnceAndRecovers) {
  auto running = StartLogin("right");
  ASSERT_TRUE(WaitUntil([this] { return gate_.Arrived() == 1; }));
  auto waiting = StartLogin("wrong");
  // The queue's one place is taken once the waiting login has reached the hasher; every call
  // below is posted after it, so it runs after it.

  Result<std::string> refused = Login("right");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kOverloaded);

  const struct {
    std::string password;
    ErrorKind kind;
    std::string text;
  } registrations[] = {
      {"fine", ErrorKind::kOverloaded,
       "failed to hash password: refused: too many jobs are waiting for a worker"},
      // Refused for itself, as when the queue has room.
      {std::string(73, 'p'), ErrorKind::kOther,
       "failed to hash password: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : registrations) {
    SCOPED_TRACE(c.text);
    Result<UserCredential> registered = Register(c.password);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().kind, c.kind);
    EXPECT_EQ(registered.error().message, c.text);
  }
  // An unknown name needs no hash, so it is answered as ever.
  Result<std::string> unknown =
      Start<Result<std::string>>([this] { return auth_->Login(Credential("nobody", "x")); }).get();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "invalid username");

  gate_.Open();
  EXPECT_EQ(running.get(), "token-for-7");
  Result<std::string> wrong = waiting.get();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid password");
  EXPECT_EQ(wrong.error().kind, ErrorKind::kOther);
  EXPECT_EQ(computed_, 2);

  // Drained: both work again.
  EXPECT_EQ(Login("right"), "token-for-7");
  Result<UserCredential> registered = Register("fine");
  ASSERT_TRUE(registered.has_value()) << registered.error().message;
  EXPECT_EQ(registered->Password, "hash-of-fine");
  EXPECT_EQ(registered->Role, "user");
}

// After the free failures, a client's logins of the account are refused without a hash, with the
// time to wait; another client of the same account, and unknown names, are not affected.
TEST_F(AuthUsecaseTest, FailedPasswordsThrottleTheClientWithoutAHash) {
  gate_.Open();
  // The client's text must outlive the login: literals do.
  auto login_from = [this](std::string_view client, std::string username, std::string password) {
    return Start<Result<std::string>>([this, client, username, password] {
             return auth_->Login(Credential(username, password), client);
           })
        .get();
  };
  for (int i = 0; i < 6; ++i) {
    Result<std::string> wrong = login_from("10.0.0.1", "alice", "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, "invalid password");
  }
  for (int i = 0; i < 20; ++i) {
    Result<std::string> unknown = login_from("10.0.0.1", "nobody", "wrong");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "invalid username");
  }
  EXPECT_EQ(computed_, 6);

  Result<std::string> locked = login_from("10.0.0.1", "alice", "right");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, ErrorKind::kThrottled);
  EXPECT_EQ(locked.error().message, "too many failed logins; try again later");
  EXPECT_EQ(locked.error().retry_after_seconds, 2);
  EXPECT_EQ(computed_, 6);

  EXPECT_EQ(login_from("10.0.0.2", "alice", "right"), "token-for-7");
  EXPECT_EQ(computed_, 7);
}

}  // namespace
}  // namespace tarnwick
