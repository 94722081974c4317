#include "repository/user_repository.h"

#include <array>
#include <string_view>

#include "repository/row_reader.h"

namespace tarnwick {
namespace {

constexpr std::string_view kInsertUser =
    "INSERT INTO mst_user (username, password, role) VALUES ($1, $2, $3)";
constexpr std::string_view kSelectUsers = "SELECT id, username, role FROM mst_user";
constexpr std::string_view kSelectUserById =
    "SELECT id, username, role FROM mst_user WHERE id = $1";
constexpr std::string_view kSelectUserByName =
    "SELECT id, username, password, role FROM mst_user WHERE username = $1";

// Reads id, username, role (and the password when `with_password`) from one row.
Result<UserCredential> ReadUser(const db::QueryResult& rows, int row, bool with_password) {
  UserCredential user;
  int column = 0;
  auto id = ReadText(rows, row, column++);
  if (!id) return std::unexpected(std::move(id).error());
  auto username = ReadText(rows, row, column++);
  if (!username) return std::unexpected(std::move(username).error());
  if (with_password) {
    auto password = ReadText(rows, row, column++);
    if (!password) return std::unexpected(std::move(password).error());
    user.Password = std::move(*password);
  }
  auto role = ReadText(rows, row, column);
  if (!role) return std::unexpected(std::move(role).error());
  user.Id = std::move(*id);
  user.Username = std::move(*username);
  user.Role = std::move(*role);
  return user;
}

// The first row of a single-row query: a failed statement and a missing row both surface here.
Result<UserCredential> ReadFirstUser(Result<db::QueryResult> rows, bool with_password) {
  if (!rows) return std::unexpected(std::move(rows).error());
  if (rows->Rows() == 0) return Fail(std::string(kNoRows));
  return ReadUser(*rows, 0, with_password);
}

class userRepository final : public UserRepository {
 public:
  explicit userRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Task<Result<UserCredential>> Create(UserCredential user) const override {
    std::array<std::string_view, 3> params{user.Username, user.Password, user.Role};
    auto inserted = co_await db_->Query(kInsertUser, params);
    if (!inserted)
      co_return std::unexpected(WrapError("failed to create user", std::move(inserted).error()));
    // The new key is deliberately not read back: the caller's record is the answer.
    co_return user;
  }

  Task<Result<UserCredential>> Get(std::uint32_t id) const override {
    std::string id_text = std::to_string(id);
    std::array<std::string_view, 1> params{id_text};
    auto user = ReadFirstUser(co_await db_->Query(kSelectUserById, params), false);
    // A missing account and a failed database look the same to callers, on purpose.
    if (!user) co_return Fail("failed to get user by ID");
    co_return std::move(*user);
  }

  Task<Result<UserCredential>> GetByUsername(std::string username) const override {
    std::array<std::string_view, 1> params{username};
    auto user = ReadFirstUser(co_await db_->Query(kSelectUserByName, params), true);
    if (!user) {
      co_return std::unexpected(
          WrapError("failed to get user by username", std::move(user).error()));
    }
    co_return std::move(*user);
  }

  Task<Result<std::vector<UserCredential>>> List() const override {
    auto rows = co_await db_->Query(kSelectUsers, {});
    if (!rows) co_return Fail("failed to retrieve list user");
    std::vector<UserCredential> users;
    users.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int row = 0; row < rows->Rows(); ++row) {
      auto user = ReadUser(*rows, row, false);
      if (!user) co_return Fail("failed to scaning data");
      users.push_back(std::move(*user));
    }
    co_return users;
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::unique_ptr<UserRepository> NewUserRepository(std::shared_ptr<db::Database> db) {
  return std::make_unique<userRepository>(std::move(db));
}

}  // namespace tarnwick
