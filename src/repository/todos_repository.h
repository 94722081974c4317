#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "db/database.h"
#include "model/todo.h"
#include "repository/todo_list.h"
#include "runtime/task.h"

namespace tarnwick {

// A create that its client may send again: the client's key and the digest of the request body
// it came with.
struct IdempotencyKey {
  std::string key;
  std::string body_digest;
};

// What a create with a key came to.
enum class KeyedCreateOutcome {
  kCreated,    // a new item, stored together with its key
  kReplayed,   // the key came with the same body before: that create's item, nothing new stored
  kKeyReused,  // the key came with another body before: nothing done
};

struct KeyedCreate {
  KeyedCreateOutcome outcome = KeyedCreateOutcome::kCreated;
  Todo todo;  // the answer's record; empty for kKeyReused
};

// The only code that touches mst_todos: one parameterised statement per operation. Ids are the
// caller's text, passed to the database unchanged. Every failure text reaches HTTP clients.
class TodosRepository {
 public:
  virtual ~TodosRepository() = default;

  // Inserts title, description and user id; returns the argument with the database's id and
  // times (Completed stays as given). Fails with "failed to create todo: <cause>".
  [[nodiscard]] virtual Task<Result<Todo>> Create(Todo todo) const = 0;

  // Create with a key, which is stored in the same statement as the item. A key stored before
  // (and younger than the key lifetime) creates nothing: with the same body digest the record of
  // that first create is returned (the argument with the first item's id and times), with another
  // the outcome says so. An expired key counts as new. Fails as Create does.
  [[nodiscard]] virtual Task<Result<KeyedCreate>> CreateOnce(Todo todo,
                                                             IdempotencyKey key) const = 0;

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

// How long a create's key is kept: TARNWICK_IDEMPOTENCY_KEY_TTL (seconds), by default 24 hours.
[[nodiscard]] std::chrono::milliseconds IdempotencyKeyLifetimeFromEnvironment();

[[nodiscard]] std::unique_ptr<TodosRepository> NewTodosRepository(std::shared_ptr<db::Database> db);
[[nodiscard]] std::unique_ptr<TodosRepository> NewTodosRepository(
    std::shared_ptr<db::Database> db, std::chrono::milliseconds key_lifetime);

}  // namespace tarnwick
