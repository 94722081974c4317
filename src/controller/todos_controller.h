#pragma once

#include <memory>
#include <string_view>

#include "middleware/auth_middleware.h"
#include "usecase/todos_usecase.h"
#include "web/context.h"
#include "web/engine.h"

namespace tarnwick {

// The five to-do endpoints. Every use-case failure is answered 500 with its own text under "err".
class TodosController {
 public:
  TodosController(std::shared_ptr<TodosUseCase> todosUseCase, web::RouterGroup& rg,
                  std::shared_ptr<AuthMiddleware> authMid)
      : todosUseCase_(std::move(todosUseCase)), rg_(rg), authMid_(std::move(authMid)) {}

  // GET /todos, GET /todos/:id (admin, user); POST /todos, PUT /todos/:id, DELETE /todos/:id
  // (admin), in that order.
  void Route();

  [[nodiscard]] Task<void> List(web::Context& ctx) const;
  [[nodiscard]] Task<void> Get(web::Context& ctx) const;
  [[nodiscard]] Task<void> Create(web::Context& ctx) const;
  [[nodiscard]] Task<void> Update(web::Context& ctx) const;
  [[nodiscard]] Task<void> Delete(web::Context& ctx) const;

 private:
  // The create of a request with an Idempotency-Key header.
  [[nodiscard]] Task<void> CreateOnce(web::Context& ctx, Todo todo,
                                      std::string_view key_header) const;

  std::shared_ptr<TodosUseCase> todosUseCase_;
  web::RouterGroup& rg_;
  std::shared_ptr<AuthMiddleware> authMid_;
};

[[nodiscard]] std::unique_ptr<TodosController> NewTodosController(
    std::shared_ptr<TodosUseCase> todosUseCase, web::RouterGroup& rg,
    std::shared_ptr<AuthMiddleware> authMid);

}  // namespace tarnwick
