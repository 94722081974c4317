#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/database.h"
#include "model/user.h"
#include "runtime/task.h"

namespace tarnwick {

// The only code that touches mst_user: one parameterised statement per operation. On failure the
// record is empty and the list holds nothing.
class UserRepository {
 public:
  virtual ~UserRepository() = default;

  // Inserts the record as given (the password must already be hashed) and returns it unchanged:
  // the key the database assigns is not read back. Fails with "failed to create user: <cause>".
  [[nodiscard]] virtual Task<Result<UserCredential>> Create(UserCredential user) const = 0;

  // Id, Username, Role of the account; never the password. Any failure, a missing row
  // included: "failed to get user by ID" (cause dropped).
  [[nodiscard]] virtual Task<Result<UserCredential>> Get(std::uint32_t id) const = 0;

  // All four fields, the stored hash included. Fails with
  // "failed to get user by username: <cause>", the cause being "no rows in result set" for an
  // unknown name.
  [[nodiscard]] virtual Task<Result<UserCredential>> GetByUsername(std::string username) const = 0;

  // Every account without its password, in the database's order. Fails with
  // "failed to retrieve list user" or "failed to scaning data" (causes dropped).
  [[nodiscard]] virtual Task<Result<std::vector<UserCredential>>> List() const = 0;
};

[[nodiscard]] std::unique_ptr<UserRepository> NewUserRepository(std::shared_ptr<db::Database> db);

}  // namespace tarnwick
