#pragma once

// Stand-ins for the two stores that answer from records held in memory, with the stores' own
// texts, so that everything above the stores runs without a database. They never change what
// they hold: one set of routes built over them can serve any number of requests in any order.
#include <memory>
#include <string>
#include <vector>

#include "model/todo.h"
#include "model/user.h"
#include "repository/todos_repository.h"
#include "repository/user_repository.h"

namespace tarnwick::test_fakes {

// Keys are decimal digits, as with the schema's integer keys: an id of other text fails the way
// the database's conversion does ("failed to get todo by id: ERROR: invalid input syntax ..."),
// and "007" finds item 7. Create gives the new item the next key and the times kCreatedAt;
// Update applies the partial-update rule to the item with that id and owner, sets kUpdatedAt and
// answers the item as it would then be stored, but keeps nothing.
[[nodiscard]] std::unique_ptr<TodosRepository> NewMemoryTodosRepository(std::vector<Todo> items);

// Create answers its argument unless the user name is taken ("failed to create user: ERROR:
// duplicate key value ..."); Get and List leave the password out, GetByUsername keeps it.
[[nodiscard]] std::unique_ptr<UserRepository> NewMemoryUserRepository(
    std::vector<UserCredential> accounts);

// Stores whose database cannot be reached: every operation fails with its store's text around
// `cause` (or without it, where the store drops its cause).
[[nodiscard]] std::unique_ptr<TodosRepository> NewUnreachableTodosRepository(std::string cause);
[[nodiscard]] std::unique_ptr<UserRepository> NewUnreachableUserRepository(std::string cause);

// The times the memory todo store gives created and updated items.
inline constexpr DateTime kCreatedAt{
    .year = 2026, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7};
inline constexpr DateTime kUpdatedAt{
    .year = 2026, .month = 3, .day = 4, .hour = 5, .minute = 7, .second = 0};

}  // namespace tarnwick::test_fakes
