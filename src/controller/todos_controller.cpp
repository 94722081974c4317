/*
 * Maps the to-do routes to use-case calls, with a role check placed ahead of the handler in each
 * route's chain. The handlers share one pattern: copy what they need out of the request, await the
 * use case, then answer with the error text or the JSON of the result. Create has a second path,
 * CreateOnce, taken when the request carries an idempotency key. The JSON writers borrow the
 * result from the coroutine's frame by reference, so they must run before the handler finishes.
 */
#include "controller/todos_controller.h"

#include "controller/idempotency_key.h"
#include "controller/respond.h"
#include "metrics/instruments.h"
#include "utils/crypto/digest.h"

namespace tarnwick {

void TodosController::Route() {
  const std::vector<std::string> readers{"admin", "user"};
  const std::vector<std::string> admins{"admin"};
  rg_.GET("/todos", "tarnwick::TodosController::List",
          {authMid_->RequireToken(readers), [this](web::Context& ctx) { return List(ctx); }});
  rg_.GET("/todos/:id", "tarnwick::TodosController::Get",
          {authMid_->RequireToken(readers), [this](web::Context& ctx) { return Get(ctx); }});
  rg_.POST("/todos", "tarnwick::TodosController::Create",
           {authMid_->RequireToken(admins), [this](web::Context& ctx) { return Create(ctx); }});
  rg_.PUT("/todos/:id", "tarnwick::TodosController::Update",
          {authMid_->RequireToken(admins), [this](web::Context& ctx) { return Update(ctx); }});
  rg_.DELETE("/todos/:id", "tarnwick::TodosController::Delete",
             {authMid_->RequireToken(admins), [this](web::Context& ctx) { return Delete(ctx); }});
}

Task<void> TodosController::List(web::Context& ctx) const {
  auto todos = co_await todosUseCase_->List();
  if (!todos) co_return RespondText(ctx, 500, "err", todos.error().message);
  // Written straight from the rows; an empty list is the literal null.
  ctx.JSON(200, [&todos](std::string& out) { return todos->AppendJson(out); });
}

Task<void> TodosController::Get(web::Context& ctx) const {
  // Param's text is copied into an owned string, so the awaited use case does not depend on the
  // request's buffers.
  auto todo = co_await todosUseCase_->Get(std::string(ctx.Param("id")));
  if (!todo) co_return RespondText(ctx, 500, "err", todo.error().message);
  ctx.JSON(200, [&todo](std::string& out) { return AppendJson(out, *todo); });
}

Task<void> TodosController::Create(web::Context& ctx) const {
  Todo todo;
  // The body is read before the key header is looked at, so an unreadable body is answered 400
  // even when the key is invalid too.
  if (auto read = ReadJson(ctx.Body(), todo); !read) {
    co_return RespondText(ctx, 400, "err", read.error().message);
  }
  // An empty header counts as absent: the request becomes a plain create, and sending it again is
  // not recognised as a repeat.
  if (const std::string_view key = ctx.Header(kIdempotencyKeyHeader); !key.empty()) {
    // `key` is still a view of the request's header here; awaiting CreateOnce within this
    // coroutine keeps the context in use until the key has been copied.
    co_return co_await CreateOnce(ctx, std::move(todo), key);
  }
  auto created = co_await todosUseCase_->Create(std::move(todo));
  if (!created) co_return RespondText(ctx, 500, "err", created.error().message);
  ctx.JSON(201, [&created](std::string& out) { return AppendJson(out, *created); });
}

Task<void> TodosController::CreateOnce(web::Context& ctx, Todo todo,
                                       std::string_view key_header) const {
  // A malformed key is refused rather than ignored, because a plain create would leave the client
  // believing that a retry is harmless.
  const auto key = ReadIdempotencyKey(key_header);
  if (!key) {
    co_return RespondText(ctx, 400, "err",
                          "invalid Idempotency-Key header: 1 to 255 visible ASCII characters, "
                          "without quotes or backslashes, expected");
  }
  // The same key must come with the same body, byte for byte, to get the first answer again.
  // Made before the co_await: g++ 12 mishandles aggregate temporaries inside one.
  IdempotencyKey stored_key{.key = std::string(*key), .body_digest = crypto::Sha256Hex(ctx.Body())};
  // The digest covers the raw body, not the parsed to-do: `{"a":1}` and `{"a": 1}` differ by one
  // blank and so count as different requests under the same key.
  auto created = co_await todosUseCase_->CreateOnce(std::move(todo), std::move(stored_key));
  if (!created) co_return RespondText(ctx, 500, "err", created.error().message);
  switch (created->outcome) {
    case KeyedCreateOutcome::kKeyReused:
      co_return RespondText(ctx, 422, "err",
                            "Idempotency-Key has already been used with another request body");
    // A replay leaves the switch and gets the same 201 as a first create; the extra header is what
    // lets the client tell them apart.
    case KeyedCreateOutcome::kReplayed:
      metrics::CountIdempotentReplay();
      ctx.SetHeader("Idempotent-Replayed", "true");
      break;
    case KeyedCreateOutcome::kCreated:
      break;
  }
  ctx.JSON(201, [&created](std::string& out) { return AppendJson(out, created->todo); });
}

Task<void> TodosController::Update(web::Context& ctx) const {
  // The id gets its own string, which is then moved into the use case together with the parsed
  // body; neither may be used after that call.
  std::string id(ctx.Param("id"));
  Todo todo;
  if (auto read = ReadJson(ctx.Body(), todo); !read) {
    co_return RespondText(ctx, 400, "err", read.error().message);
  }
  auto updated = co_await todosUseCase_->Update(std::move(id), std::move(todo));
  if (!updated) co_return RespondText(ctx, 500, "err", updated.error().message);
  ctx.JSON(200, [&updated](std::string& out) { return AppendJson(out, *updated); });
}

Task<void> TodosController::Delete(web::Context& ctx) const {
  auto deleted = co_await todosUseCase_->Delete(std::string(ctx.Param("id")));
  if (!deleted) co_return RespondText(ctx, 500, "err", deleted.error().message);
  // The use case's result is checked for failure alone; success is answered with a fixed message
  // instead of a to-do.
  RespondText(ctx, 200, "message", "Todo deleted successfully");
}

std::unique_ptr<TodosController> NewTodosController(std::shared_ptr<TodosUseCase> todosUseCase,
                                                    web::RouterGroup& rg,
                                                    std::shared_ptr<AuthMiddleware> authMid) {
  return std::make_unique<TodosController>(std::move(todosUseCase), rg, std::move(authMid));
}

}  // namespace tarnwick
