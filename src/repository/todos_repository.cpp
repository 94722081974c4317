#include "repository/todos_repository.h"

#include <array>
#include <string>
#include <string_view>

#include "base/setting.h"
#include "repository/joined_text.h"
#include "repository/row_reader.h"
#include "repository/todo_column.h"

namespace tarnwick {
namespace {

// The insert answers with the keys the database gave the row, in this order.
constexpr std::string_view kInsertTodo =
    "INSERT INTO mst_todos (title, description, user_id) VALUES ($1, $2, $3) "
    "RETURNING id, created_at, updated_at";
enum InsertedColumn { kInsertedId, kInsertedCreatedAt, kInsertedUpdatedAt };

// A create with a key: the item and its key in one statement, so one is stored exactly when the
// other is; the answer has the columns of the plain insert. A key taken already fails the whole
// statement on the key's primary key, and no item is left behind.
constexpr std::string_view kInsertKeyedTodo =
    "WITH created AS (INSERT INTO mst_todos (title, description, user_id) VALUES ($1, $2, $3) "
    "RETURNING id, created_at, updated_at) "
    "INSERT INTO mst_todo_idempotency (key, body_sha256, todo_id, created_at, updated_at) "
    "SELECT $4, $5, id, created_at, updated_at FROM created "
    "RETURNING todo_id, created_at, updated_at";
constexpr std::string_view kKeyTakenConstraint = "mst_todo_idempotency_pkey";
constexpr std::string_view kSelectKey =
    "SELECT body_sha256, todo_id, created_at, updated_at, "
    "stored_at > now() - make_interval(secs => $2) FROM mst_todo_idempotency WHERE key = $1";
enum KeyColumn { kKeyDigest, kKeyTodoId, kKeyCreatedAt, kKeyUpdatedAt, kKeyLive };
constexpr std::string_view kDeleteExpiredKey =
    "DELETE FROM mst_todo_idempotency WHERE key = $1 "
    "AND stored_at <= now() - make_interval(secs => $2)";
// Expired keys go a bounded batch at a time, now and then, so no create waits long on it.
constexpr std::string_view kPurgeExpiredKeys =
    "DELETE FROM mst_todo_idempotency WHERE key IN (SELECT key FROM mst_todo_idempotency "
    "WHERE stored_at <= now() - make_interval(secs => $1) LIMIT 1000)";
constexpr unsigned kPurgeEvery = 256;  // keyed creates per io thread between purges

// Every other statement that answers with rows names the columns of todo_column.h, in that order.
constexpr std::string_view kSelectHead = "SELECT ";
constexpr std::string_view kFromTodos = " FROM mst_todos";
constexpr std::string_view kFromTodosById = " FROM mst_todos WHERE id = $1";
// Empty texts keep the stored ones; completed is always written.
constexpr std::string_view kUpdateHead =
    "UPDATE mst_todos SET title = COALESCE(NULLIF($2, ''), title), "
    "description = COALESCE(NULLIF($3, ''), description), completed = $4, updated_at = NOW() "
    "WHERE id = $1 AND user_id = $5 RETURNING ";

constexpr std::string_view kSelectTodos = kJoinedText<kSelectHead, todo_column::kList, kFromTodos>;
constexpr std::string_view kSelectTodoById =
    kJoinedText<kSelectHead, todo_column::kList, kFromTodosById>;
constexpr std::string_view kUpdateTodo = kJoinedText<kUpdateHead, todo_column::kList>;
constexpr std::string_view kDeleteTodo = "DELETE FROM mst_todos WHERE id = $1";

// Every column into a record, in column order; the caller checks the reader.
Todo ReadTodo(RowReader& r) {
  Todo todo;
  todo.ID = r.Text(todo_column::kId);
  todo.Title = r.Text(todo_column::kTitle);
  todo.Description = r.Text(todo_column::kDescription);
  todo.Completed = r.Bool(todo_column::kCompleted);
  todo.UserID = r.Text(todo_column::kUserId);
  todo.CreatedAt = r.Time(todo_column::kCreatedAt);
  todo.UpdatedAt = r.Time(todo_column::kUpdatedAt);
  return todo;
}

// The caller's record with the id and times the database gave it. The answer echoes the caller's
// Completed, not the column default that was stored.
Result<Todo> WithStoredKeys(const Result<db::QueryResult>& answer, Todo todo) {
  RowReader r(answer);
  todo.ID = r.Text(kInsertedId);
  todo.CreatedAt = r.Time(kInsertedCreatedAt);
  todo.UpdatedAt = r.Time(kInsertedUpdatedAt);
  if (!r) return Fail(std::move(r).error());
  return todo;
}

// The checks of ReadTodo without copying the texts (texts first, then the flag, then the times);
// returns the two times.
Result<std::pair<DateTime, DateTime>> CheckRow(const db::QueryResult& rows, int row) {
  RowReader r(rows, row);
  for (int column : todo_column::kTexts) r.CheckText(column);
  (void)r.Bool(todo_column::kCompleted);
  std::pair times{r.Time(todo_column::kCreatedAt), r.Time(todo_column::kUpdatedAt)};
  if (!r) return Fail(std::move(r).error());
  return times;
}

// Whether a keyed insert failed because its key is stored already.
bool KeyTaken(const Error& error) {
  return error.message.find("(SQLSTATE 23505)") != std::string::npos &&
         error.message.find(kKeyTakenConstraint) != std::string::npos;
}

// The record of a create repeated with its key: the request's record with the first item's id
// and times, as the first answer had them.
Result<Todo> WithKeyedKeys(const db::QueryResult& rows, Todo todo) {
  RowReader r(rows, 0);
  todo.ID = r.Text(kKeyTodoId);
  todo.CreatedAt = r.Time(kKeyCreatedAt);
  todo.UpdatedAt = r.Time(kKeyUpdatedAt);
  if (!r) return Fail(std::move(r).error());
  return todo;
}

std::string SecondsParameter(std::chrono::milliseconds duration) {
  return std::to_string(static_cast<double>(duration.count()) / 1000.0);
}

std::string NotFound(std::string_view id) {
  std::string message = "todo with id ";
  message.append(id).append(" not found");
  return message;
}

class todosRepository final : public TodosRepository {
 public:
  todosRepository(std::shared_ptr<db::Database> db, std::chrono::milliseconds key_lifetime)
      : db_(std::move(db)), key_lifetime_(SecondsParameter(key_lifetime)) {}

  Task<Result<Todo>> Create(Todo todo) const override {
    std::array<std::string_view, 3> params{todo.Title, todo.Description, todo.UserID};
    auto rows = co_await db_->Query(kInsertTodo, params);
    co_return WrapFailure("failed to create todo", WithStoredKeys(rows, std::move(todo)));
  }

  Task<Result<KeyedCreate>> CreateOnce(Todo todo, IdempotencyKey key) const override {
    // A key found expired is removed and the insert tried again; the second round can only meet
    // a key that another request stored meanwhile.
    for (int round = 0; round < 2; ++round) {
      std::array<std::string_view, 5> params{todo.Title, todo.Description, todo.UserID, key.key,
                                             key.body_digest};
      auto rows = co_await db_->Query(kInsertKeyedTodo, params);
      if (rows) {
        co_await PurgeNowAndThen();
        auto created = WithStoredKeys(rows, std::move(todo));
        if (!created)
          co_return Fail(WrapError("failed to create todo", std::move(created).error()));
        co_return KeyedCreate{.outcome = KeyedCreateOutcome::kCreated, .todo = std::move(*created)};
      }
      if (!KeyTaken(rows.error())) {
        co_return Fail(WrapError("failed to create todo", std::move(rows).error()));
      }
      std::array<std::string_view, 2> lookup{key.key, key_lifetime_};
      auto stored = co_await db_->Query(kSelectKey, lookup);
      if (!stored) co_return Fail(WrapError("failed to create todo", std::move(stored).error()));
      if (stored->Rows() == 0) continue;  // expired and purged since
      if (stored->Value(0, kKeyLive) != "t") {
        auto removed = co_await db_->Query(kDeleteExpiredKey, lookup);
        if (!removed)
          co_return Fail(WrapError("failed to create todo", std::move(removed).error()));
        continue;
      }
      if (stored->Value(0, kKeyDigest) != key.body_digest) {
        co_return KeyedCreate{.outcome = KeyedCreateOutcome::kKeyReused, .todo = {}};
      }
      auto first = WithKeyedKeys(*stored, std::move(todo));
      if (!first) co_return Fail(WrapError("failed to create todo", std::move(first).error()));
      co_return KeyedCreate{.outcome = KeyedCreateOutcome::kReplayed, .todo = std::move(*first)};
    }
    co_return Fail("failed to create todo: the idempotency key was stored again meanwhile");
  }

  Task<Status> Delete(std::string id) const override {
    std::array<std::string_view, 1> params{id};
    auto result = co_await db_->Query(kDeleteTodo, params);
    if (!result) co_return Fail(WrapError("failed to delete todo", std::move(result).error()));
    auto affected = result->AffectedRows();
    if (!affected) co_return Fail(std::move(affected).error());
    if (*affected == 0) co_return Fail(NotFound(id));
    co_return Status{};
  }

  Task<Result<Todo>> Get(std::string id) const override {
    std::array<std::string_view, 1> params{id};
    auto rows = co_await db_->Query(kSelectTodoById, params);
    if (rows && rows->Rows() == 0) co_return Fail(NotFound(id));
    co_return WrapFailure("failed to get todo by id", ReadFirstRow(rows, ReadTodo));
  }

  Task<Result<TodoList>> List() const override {
    auto rows = co_await db_->Query(kSelectTodos, {});
    if (!rows) {
      co_return Fail(WrapError("failed to retrieve list of todos", std::move(rows).error()));
    }
    // Check every row once here, so that the list can later be written from the row texts.
    std::vector<std::pair<DateTime, DateTime>> times;
    times.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int row = 0; row < rows->Rows(); ++row) {
      auto checked = CheckRow(*rows, row);
      if (!checked)
        co_return Fail(WrapError("failed to scan todo row", std::move(checked).error()));
      times.push_back(*checked);
    }
    co_return TodoList(std::move(*rows), std::move(times));
  }

  Task<Result<Todo>> Update(std::string id, Todo todo) const override {
    std::array<std::string_view, 5> params{id, todo.Title, todo.Description,
                                           todo.Completed ? "true" : "false", todo.UserID};
    auto rows = co_await db_->Query(kUpdateTodo, params);
    co_return WrapFailure("failed to update todo", ReadFirstRow(rows, ReadTodo));
  }

 private:
  // Every kPurgeEvery-th keyed create on a thread also removes a batch of expired keys; its
  // failure is no failure of the create.
  Task<void> PurgeNowAndThen() const {
    thread_local unsigned keyed_creates = 0;
    if (++keyed_creates % kPurgeEvery != 0) co_return;
    std::array<std::string_view, 1> params{key_lifetime_};
    (void)co_await db_->Query(kPurgeExpiredKeys, params);
  }

  std::shared_ptr<db::Database> db_;
  const std::string key_lifetime_;  // seconds, as the statements' parameter
};

}  // namespace

std::chrono::milliseconds IdempotencyKeyLifetimeFromEnvironment() {
  auto lifetime = SecondsSetting("TARNWICK_IDEMPOTENCY_KEY_TTL");
  if (lifetime && lifetime->count() > 0) return *lifetime;
  return std::chrono::hours(24);
}

std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db) {
  return NewTodosRepository(std::move(db), IdempotencyKeyLifetimeFromEnvironment());
}

std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db,
                                                    std::chrono::milliseconds key_lifetime) {
  return std::make_unique<todosRepository>(std::move(db), key_lifetime);
}

}  // namespace tarnwick
