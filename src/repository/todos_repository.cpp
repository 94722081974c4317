#include "repository/todos_repository.h"

#include <array>
#include <string_view>

#include "repository/row_reader.h"

namespace tarnwick {
namespace {

constexpr std::string_view kInsertTodo =
    "INSERT INTO mst_todos (title, description, user_id) VALUES ($1, $2, $3) "
    "RETURNING id, created_at, updated_at";
constexpr std::string_view kSelectTodos =
    "SELECT id, title, description, completed, user_id, created_at, updated_at FROM mst_todos";
constexpr std::string_view kSelectTodoById =
    "SELECT id, title, description, completed, user_id, created_at, updated_at FROM mst_todos "
    "WHERE id = $1";
// Empty texts keep the stored ones; completed is always written.
constexpr std::string_view kUpdateTodo =
    "UPDATE mst_todos SET title = COALESCE(NULLIF($2, ''), title), "
    "description = COALESCE(NULLIF($3, ''), description), completed = $4, updated_at = NOW() "
    "WHERE id = $1 AND user_id = $5 "
    "RETURNING id, title, description, completed, user_id, created_at, updated_at";
constexpr std::string_view kDeleteTodo = "DELETE FROM mst_todos WHERE id = $1";

// The seven columns of one row, in statement order, into a record.
Result<Todo> ReadTodo(const db::QueryResult& rows, int row) {
  Todo todo;
  auto id = ReadText(rows, row, 0);
  if (!id) return std::unexpected(std::move(id).error());
  auto title = ReadText(rows, row, 1);
  if (!title) return std::unexpected(std::move(title).error());
  auto description = ReadText(rows, row, 2);
  if (!description) return std::unexpected(std::move(description).error());
  auto completed = ReadBool(rows, row, 3);
  if (!completed) return std::unexpected(std::move(completed).error());
  auto user_id = ReadText(rows, row, 4);
  if (!user_id) return std::unexpected(std::move(user_id).error());
  auto created_at = ReadTime(rows, row, 5);
  if (!created_at) return std::unexpected(std::move(created_at).error());
  auto updated_at = ReadTime(rows, row, 6);
  if (!updated_at) return std::unexpected(std::move(updated_at).error());
  todo.ID = std::move(*id);
  todo.Title = std::move(*title);
  todo.Description = std::move(*description);
  todo.Completed = *completed;
  todo.UserID = std::move(*user_id);
  todo.CreatedAt = *created_at;
  todo.UpdatedAt = *updated_at;
  return todo;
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
    if (!rows)
      co_return std::unexpected(WrapError("failed to create todo", std::move(rows).error()));
    if (rows->Rows() == 0)
      co_return std::unexpected(WrapError("failed to create todo", NewError(std::string(kNoRows))));
    auto id = ReadText(*rows, 0, 0);
    if (!id) co_return std::unexpected(WrapError("failed to create todo", std::move(id).error()));
    auto created_at = ReadTime(*rows, 0, 1);
    if (!created_at)
      co_return std::unexpected(WrapError("failed to create todo", std::move(created_at).error()));
    auto updated_at = ReadTime(*rows, 0, 2);
    if (!updated_at)
      co_return std::unexpected(WrapError("failed to create todo", std::move(updated_at).error()));
    // The answer echoes the caller's Completed, not the column default that was stored.
    todo.ID = std::move(*id);
    todo.CreatedAt = *created_at;
    todo.UpdatedAt = *updated_at;
    co_return todo;
  }

  Task<Status> Delete(std::string id) const override {
    std::array<std::string_view, 1> params{id};
    auto result = co_await db_->Query(kDeleteTodo, params);
    if (!result)
      co_return std::unexpected(WrapError("failed to delete todo", std::move(result).error()));
    auto affected = result->AffectedRows();
    if (!affected) co_return std::unexpected(std::move(affected).error());
    if (*affected == 0) co_return Fail(NotFound(id));
    co_return Status{};
  }

  Task<Result<Todo>> Get(std::string id) const override {
    std::array<std::string_view, 1> params{id};
    auto rows = co_await db_->Query(kSelectTodoById, params);
    if (!rows)
      co_return std::unexpected(WrapError("failed to get todo by id", std::move(rows).error()));
    if (rows->Rows() == 0) co_return Fail(NotFound(id));
    auto todo = ReadTodo(*rows, 0);
    if (!todo)
      co_return std::unexpected(WrapError("failed to get todo by id", std::move(todo).error()));
    co_return std::move(*todo);
  }

  Task<Result<TodoList>> List() const override {
    auto rows = co_await db_->Query(kSelectTodos, {});
    if (!rows) {
      co_return std::unexpected(
          WrapError("failed to retrieve list of todos", std::move(rows).error()));
    }
    // Check every row once here, so that the list can later be written from the row texts.
    std::vector<std::pair<DateTime, DateTime>> times;
    times.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int row = 0; row < rows->Rows(); ++row) {
      auto checked = CheckRow(*rows, row);
      if (!checked)
        co_return std::unexpected(WrapError("failed to scan todo row", std::move(checked).error()));
      times.push_back(*checked);
    }
    co_return TodoList(std::move(*rows), std::move(times));
  }

  Task<Result<Todo>> Update(std::string id, Todo todo) const override {
    std::array<std::string_view, 5> params{id, todo.Title, todo.Description,
                                           todo.Completed ? "true" : "false", todo.UserID};
    auto rows = co_await db_->Query(kUpdateTodo, params);
    if (!rows)
      co_return std::unexpected(WrapError("failed to update todo", std::move(rows).error()));
    if (rows->Rows() == 0)
      co_return std::unexpected(WrapError("failed to update todo", NewError(std::string(kNoRows))));
    auto updated = ReadTodo(*rows, 0);
    if (!updated)
      co_return std::unexpected(WrapError("failed to update todo", std::move(updated).error()));
    co_return std::move(*updated);
  }

 private:
  // The NULL and form checks of ReadTodo without copying the texts; returns the two times.
  static Result<std::pair<DateTime, DateTime>> CheckRow(const db::QueryResult& rows, int row) {
    for (int column : {0, 1, 2, 4}) {
      if (auto text = CheckText(rows, row, column); !text) return std::unexpected(text.error());
    }
    if (auto completed = ReadBool(rows, row, 3); !completed) {
      return std::unexpected(std::move(completed).error());
    }
    auto created_at = ReadTime(rows, row, 5);
    if (!created_at) return std::unexpected(std::move(created_at).error());
    auto updated_at = ReadTime(rows, row, 6);
    if (!updated_at) return std::unexpected(std::move(updated_at).error());
    return std::pair{*created_at, *updated_at};
  }

  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db) {
  return std::make_unique<todosRepository>(std::move(db));
}

}  // namespace tarnwick
