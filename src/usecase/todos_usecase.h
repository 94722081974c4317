#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "model/todo.h"
#include "repository/todos_repository.h"
#include "runtime/task.h"

namespace tarnwick {

// The business layer for to-do items: forwards each call to the store operation of the same
// name and returns its answer unchanged. It checks neither titles nor ownership.
class TodosUseCase {
 public:
  virtual ~TodosUseCase() = default;
  [[nodiscard]] virtual Task<Result<Todo>> Create(Todo todo) const = 0;
  [[nodiscard]] virtual Task<Result<KeyedCreate>> CreateOnce(Todo todo,
                                                             IdempotencyKey key) const = 0;
  [[nodiscard]] virtual Task<Status> Delete(std::string id) const = 0;
  [[nodiscard]] virtual Task<Result<Todo>> Get(std::string id) const = 0;
  [[nodiscard]] virtual Task<Result<TodoList>> List() const = 0;
  [[nodiscard]] virtual Task<Result<Todo>> Update(std::string id, Todo todo) const = 0;
};

[[nodiscard]] std::unique_ptr<TodosUseCase> NewTodosUseCase(std::unique_ptr<TodosRepository> repo);

}  // namespace tarnwick
