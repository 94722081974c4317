#include "repository/todos_repository.h"

#include <array>
#include <string_view>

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

std::string NotFound(std::string_view id) {
  std::string message = "todo with id ";
  message.append(id).append(" not found");
  return message;
}

class todosRepository final : public TodosRepository {
 public:
  explicit todosRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Task<Result<Todo>> Create(Todo todo) const override {
    std::array<std::string_view, 3> params{todo.Title, todo.Description, todo.UserID};
    auto rows = co_await db_->Query(kInsertTodo, params);
    co_return WrapFailure("failed to create todo", WithStoredKeys(rows, std::move(todo)));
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
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db) {
  return std::make_unique<todosRepository>(std::move(db));
}

}  // namespace tarnwick
