/*
 * Stores and looks up accounts in mst_user, one parameterised statement per operation. Each method
 * awaits its query; the reading ones then turn rows into records through RowReader, by position in
 * the SELECT list. Only the lookup by username fetches the password, so records from the other
 * reads keep that field's default. Create and GetByUsername pass on the cause of a failure, while
 * Get and List replace it with a fixed text.
 */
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

// Id, username, role (and the password when `with_password`), in statement order; the caller
// checks the reader.
UserCredential ReadUser(RowReader& r, bool with_password) {
  // Positions are id 0, username 1, role 2; with the password, that takes 2 and role moves to 3.
  // All are read as text, so a reordered SELECT list would fill the wrong fields without an error.
  UserCredential user;
  int column = 0;
  user.Id = r.Text(column++);
  user.Username = r.Text(column++);
  if (with_password) user.Password = r.Text(column++);
  user.Role = r.Text(column);
  return user;
}

// One-argument forms for ReadFirstRow, which calls its reader with the RowReader alone.
UserCredential ReadAccount(RowReader& r) { return ReadUser(r, false); }
UserCredential ReadAccountWithPassword(RowReader& r) { return ReadUser(r, true); }

class userRepository final : public UserRepository {
 public:
  explicit userRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Task<Result<UserCredential>> Create(UserCredential user) const override {
    // The views borrow from user, which lives in the coroutine frame and so stays valid across the
    // co_await.
    std::array<std::string_view, 3> params{user.Username, user.Password, user.Role};
    auto inserted = co_await db_->Query(kInsertUser, params);
    if (!inserted) co_return Fail(WrapError("failed to create user", std::move(inserted).error()));
    // The new key is deliberately not read back: the caller's record is the answer.
    co_return user;
  }

  Task<Result<UserCredential>> Get(std::uint32_t id) const override {
    // A named local, because params only views the digits and they must last until the query has
    // finished.
    std::string id_text = std::to_string(id);
    std::array<std::string_view, 1> params{id_text};
    auto rows = co_await db_->Query(kSelectUserById, params);
    auto user = ReadFirstRow(rows, ReadAccount);
    // A missing account and a failed database look the same to callers, on purpose.
    if (!user) co_return Fail("failed to get user by ID");
    co_return std::move(*user);
  }

  Task<Result<UserCredential>> GetByUsername(std::string username) const override {
    std::array<std::string_view, 1> params{username};
    auto rows = co_await db_->Query(kSelectUserByName, params);
    // An unknown username gives an answer without rows, which ReadFirstRow turns into an error
    // with kNoRows as the cause.
    co_return WrapFailure("failed to get user by username",
                          ReadFirstRow(rows, ReadAccountWithPassword));
  }

  Task<Result<std::vector<UserCredential>>> List() const override {
    auto rows = co_await db_->Query(kSelectUsers, {});
    if (!rows) co_return Fail("failed to retrieve list user");
    // An empty table is no failure here: the loop does not run and the result is an empty vector.
    std::vector<UserCredential> users;
    users.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int row = 0; row < rows->Rows(); ++row) {
      RowReader r(*rows, row);
      UserCredential user = ReadAccount(r);
      // One unreadable row, such as a NULL role, fails the whole list and discards the users
      // already read.
      if (!r) co_return Fail("failed to scaning data");
      users.push_back(std::move(user));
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
