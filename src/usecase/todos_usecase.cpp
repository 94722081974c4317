/*
 * Passes each to-do operation on to the repository it owns, moving the arguments along. The
 * methods are plain functions that return the repository's own task, so no further coroutine is
 * wrapped around it.
 */
#include "usecase/todos_usecase.h"

namespace tarnwick {
namespace {

class todosUseCase final : public TodosUseCase {
 public:
  explicit todosUseCase(std::unique_ptr<TodosRepository> repo) : repo_(std::move(repo)) {}

  Task<Result<Todo>> Create(Todo todo) const override { return repo_->Create(std::move(todo)); }
  Task<Result<KeyedCreate>> CreateOnce(Todo todo, IdempotencyKey key) const override {
    return repo_->CreateOnce(std::move(todo), std::move(key));
  }
  Task<Status> Delete(std::string id) const override { return repo_->Delete(std::move(id)); }
  Task<Result<Todo>> Get(std::string id) const override { return repo_->Get(std::move(id)); }
  Task<Result<TodoList>> List() const override { return repo_->List(); }
  Task<Result<Todo>> Update(std::string id, Todo todo) const override {
    return repo_->Update(std::move(id), std::move(todo));
  }

 private:
  // Owned as long as the use case lives and never tested for null, so NewTodosUseCase needs a real
  // repository.
  std::unique_ptr<TodosRepository> repo_;
};

}  // namespace

std::unique_ptr<TodosUseCase> NewTodosUseCase(std::unique_ptr<TodosRepository> repo) {
  return std::make_unique<todosUseCase>(std::move(repo));
}

}  // namespace tarnwick
