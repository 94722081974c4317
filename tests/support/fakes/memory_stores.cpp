#include "support/fakes/memory_stores.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace tarnwick::test_fakes {
namespace {

// What the database's conversion of a key parameter says about text that is no integer.
Error ConversionError(const std::string& text) {
  return NewError("ERROR: invalid input syntax for type integer: \"" + text +
                  "\" (SQLSTATE 22P02)");
}

// The key's value without leading zeros, or nothing when the text is not all digits.
std::optional<std::string> KeyOf(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "007" gives "7", while "000" has no other digit to start from and gives "0". The key stays
  // text, so a long run of digits cannot overflow.
  std::size_t first = text.find_first_not_of('0');
  return std::string(first == std::string_view::npos ? "0" : text.substr(first));
}

class memoryTodos final : public TodosRepository {
 public:
  explicit memoryTodos(std::vector<Todo> items) : items_(std::move(items)) {}

  Task<Result<Todo>> Create(Todo todo) const override {
    if (!KeyOf(todo.UserID)) {
      co_return Fail(WrapError("failed to create todo", ConversionError(todo.UserID)));
    }
    // The new item is not added to items_, so with three items held every create answers id "4".
    todo.ID = std::to_string(items_.size() + 1);
    todo.CreatedAt = kCreatedAt;
    todo.UpdatedAt = kCreatedAt;
    co_return todo;
  }
  Task<Result<KeyedCreate>> CreateOnce(Todo todo, IdempotencyKey key) const override {
    if (auto first = keys_.find(key.key); first != keys_.end()) {
      if (first->second.first != key.body_digest) {
        co_return KeyedCreate{.outcome = KeyedCreateOutcome::kKeyReused, .todo = {}};
      }
      co_return KeyedCreate{.outcome = KeyedCreateOutcome::kReplayed, .todo = first->second.second};
    }
    auto created = co_await Create(std::move(todo));
    // A failed create leaves the key unrecorded, so a later call with it is treated as new.
    if (!created) co_return Fail(std::move(created).error());
    // The record is copied into keys_ here, before the return below moves it out of created.
    keys_.emplace(std::move(key.key), std::pair{std::move(key.body_digest), *created});
    co_return KeyedCreate{.outcome = KeyedCreateOutcome::kCreated, .todo = std::move(*created)};
  }
  Task<Status> Delete(std::string id) const override {
    if (!KeyOf(id)) co_return Fail(WrapError("failed to delete todo", ConversionError(id)));
    // The item is only looked up, not removed, so deleting the same id twice succeeds both times.
    if (Find(id) == nullptr) co_return Fail("todo with id " + id + " not found");
    co_return Status{};
  }
  Task<Result<Todo>> Get(std::string id) const override {
    if (!KeyOf(id)) co_return Fail(WrapError("failed to get todo by id", ConversionError(id)));
    const Todo* item = Find(id);
    if (item == nullptr) co_return Fail("todo with id " + id + " not found");
    co_return *item;
  }
  Task<Result<TodoList>> List() const override { co_return TodoList(items_); }
  Task<Result<Todo>> Update(std::string id, Todo todo) const override {
    // The id is checked before the owner, so when both are malformed the error quotes the id.
    for (const std::string* key : {&id, &todo.UserID}) {
      if (!KeyOf(*key)) co_return Fail(WrapError("failed to update todo", ConversionError(*key)));
    }
    const Todo* item = Find(id);
    // A missing item and one with another owner give the same error. Owners are compared as keys,
    // so "07" and "7" are the same user.
    if (item == nullptr || KeyOf(item->UserID) != KeyOf(todo.UserID)) {
      co_return Fail(WrapError("failed to update todo", NewError("no rows in result set")));
    }
    // Edits go to a copy, so a later Get still answers the old item.
    Todo stored = *item;
    // An empty title or description means "keep the held text", so neither can be cleared.
    // Completed has no such marker and is always taken from the argument.
    if (!todo.Title.empty()) stored.Title = std::move(todo.Title);
    if (!todo.Description.empty()) stored.Description = std::move(todo.Description);
    stored.Completed = todo.Completed;
    stored.UpdatedAt = kUpdatedAt;
    co_return stored;
  }

 private:
  // Callers must have checked id with KeyOf first: text that is no key becomes nullopt, which
  // would equal the nullopt of a held item whose own ID is malformed. With duplicate IDs the first
  // item wins.
  [[nodiscard]] const Todo* Find(std::string_view id) const {
    auto it = std::ranges::find_if(
        items_, [key = KeyOf(id)](const Todo& item) { return KeyOf(item.ID) == key; });
    return it == items_.end() ? nullptr : &*it;
  }

  // Not changed after construction, which keeps the pointers from Find valid.
  std::vector<Todo> items_;
  // Keys of creates made with one: the body digest and the answer's record.
  mutable std::map<std::string, std::pair<std::string, Todo>, std::less<>> keys_;
};

// Takes the account by value, so the password is cleared in a copy and the held account keeps its
// own.
UserCredential WithoutPassword(UserCredential account) {
  account.Password.clear();
  return account;
}

class memoryUsers final : public UserRepository {
 public:
  explicit memoryUsers(std::vector<UserCredential> accounts) : accounts_(std::move(accounts)) {}

  Task<Result<UserCredential>> Create(UserCredential user) const override {
    if (FindByName(user.Username) != nullptr) {
      co_return Fail(WrapError("failed to create user",
                               NewError("ERROR: duplicate key value violates unique constraint "
                                        "\"mst_user_username_key\" (SQLSTATE 23505)")));
    }
    // The account is not kept, so creating the same free name again also succeeds.
    co_return user;
  }
  Task<Result<UserCredential>> Get(std::uint32_t id) const override {
    auto it = std::ranges::find_if(
        accounts_, [&](const UserCredential& account) { return account.Id == std::to_string(id); });
    if (it == accounts_.end()) co_return Fail("failed to get user by ID");
    co_return WithoutPassword(*it);
  }
  Task<Result<UserCredential>> GetByUsername(std::string username) const override {
    const UserCredential* account = FindByName(username);
    if (account == nullptr) {
      co_return Fail(
          WrapError("failed to get user by username", NewError("no rows in result set")));
    }
    co_return *account;
  }
  Task<Result<std::vector<UserCredential>>> List() const override {
    std::vector<UserCredential> list;
    for (const UserCredential& account : accounts_) list.push_back(WithoutPassword(account));
    co_return list;
  }

 private:
  // The match is exact, case included.
  [[nodiscard]] const UserCredential* FindByName(std::string_view username) const {
    auto it = std::ranges::find_if(
        accounts_, [&](const UserCredential& account) { return account.Username == username; });
    return it == accounts_.end() ? nullptr : &*it;
  }

  std::vector<UserCredential> accounts_;
};

// Arguments are ignored, so a malformed id fails with the cause too, not with a conversion error.
class unreachableTodos final : public TodosRepository {
 public:
  explicit unreachableTodos(std::string cause) : cause_(NewError(std::move(cause))) {}

  Task<Result<Todo>> Create(Todo) const override {
    co_return Fail(WrapError("failed to create todo", cause_));
  }
  Task<Result<KeyedCreate>> CreateOnce(Todo, IdempotencyKey) const override {
    co_return Fail(WrapError("failed to create todo", cause_));
  }
  Task<Status> Delete(std::string) const override {
    co_return Fail(WrapError("failed to delete todo", cause_));
  }
  Task<Result<Todo>> Get(std::string) const override {
    co_return Fail(WrapError("failed to get todo by id", cause_));
  }
  Task<Result<TodoList>> List() const override {
    co_return Fail(WrapError("failed to retrieve list of todos", cause_));
  }
  Task<Result<Todo>> Update(std::string, Todo) const override {
    co_return Fail(WrapError("failed to update todo", cause_));
  }

 private:
  Error cause_;
};

class unreachableUsers final : public UserRepository {
 public:
  explicit unreachableUsers(std::string cause) : cause_(NewError(std::move(cause))) {}

  Task<Result<UserCredential>> Create(UserCredential) const override {
    co_return Fail(WrapError("failed to create user", cause_));
  }
  Task<Result<UserCredential>> Get(std::uint32_t) const override {
    // The same text as memoryUsers::Get gives for an unknown id, so the two cases cannot be told
    // apart by it.
    co_return Fail("failed to get user by ID");
  }
  Task<Result<UserCredential>> GetByUsername(std::string) const override {
    co_return Fail(WrapError("failed to get user by username", cause_));
  }
  Task<Result<std::vector<UserCredential>>> List() const override {
    co_return Fail("failed to retrieve list user");
  }

 private:
  Error cause_;
};

}  // namespace

// Items are taken unchecked; one whose ID is not all digits appears in List but cannot be reached
// by id.
std::unique_ptr<TodosRepository> NewMemoryTodosRepository(std::vector<Todo> items) {
  return std::make_unique<memoryTodos>(std::move(items));
}

std::unique_ptr<UserRepository> NewMemoryUserRepository(std::vector<UserCredential> accounts) {
  return std::make_unique<memoryUsers>(std::move(accounts));
}

std::unique_ptr<TodosRepository> NewUnreachableTodosRepository(std::string cause) {
  return std::make_unique<unreachableTodos>(std::move(cause));
}

std::unique_ptr<UserRepository> NewUnreachableUserRepository(std::string cause) {
  return std::make_unique<unreachableUsers>(std::move(cause));
}

}  // namespace tarnwick::test_fakes
