#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "db/database.h"
#include "model/todo.h"
#include "repository/todo_list.h"
#include "runtime/task.h"

namespace tarnwick {

// The only code that touches mst_todos: one parameterised statement per operation. Ids are the
// caller's text, passed to the database unchanged. Every failure text reaches HTTP clients.
class TodosRepository {
 public:
  virtual ~TodosRepository() = default;

  // Inserts title, description and user id; returns the argument with the database's id and
  // times (Completed stays as given). Fails with "failed to create todo: <cause>".
  [[nodiscard]] virtual Task<Result<Todo>> Create(Todo todo) const = 0;

  // Fails with "failed to delete todo: <cause>", the client's own error when the affected-row
  // count is unavailable, or "todo with id <id> not found" when nothing was deleted.
  [[nodiscard]] virtual Task<Status> Delete(std::string id) const = 0;

  // Fails with "todo with id <id> not found" or "failed to get todo by id: <cause>".
  [[nodiscard]] virtual Task<Result<Todo>> Get(std::string id) const = 0;

  // Every item of every user, in the database's order. Fails with
  // "failed to retrieve list of todos: <cause>" or "failed to scan todo row: <cause>".
  [[nodiscard]] virtual Task<Result<TodoList>> List() const = 0;

  // Applies the partial update to the item with this id and the record's UserID and returns the
  // row as stored. Any failure, no matching row included: "failed to update todo: <cause>".
  [[nodiscard]] virtual Task<Result<Todo>> Update(std::string id, Todo todo) const = 0;
};

[[nodiscard]] std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db);

}  // namespace tarnwick
