#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/date_time.h"

namespace tarnwick {

struct Todo {
  std::string ID;
  std::string Title;
  std::string Description;
  bool Completed = false;
  std::string UserID;
  std::optional<DateTime> CreatedAt;
  std::optional<DateTime> UpdatedAt;

  friend bool operator==(const Todo&, const Todo&) = default;
};

// Reads a request body into `todo` (which should be empty); the error's message is the JSON
// reader's description of the fault.
[[nodiscard]] Status ReadJson(std::string_view body, Todo& todo);

// The fields of one item as borrowed texts, for writing JSON straight from a database row
// without copying it into a Todo first.
struct TodoView {
  std::string_view ID;
  std::string_view Title;
  std::string_view Description;
  bool Completed = false;
  std::string_view UserID;
  const DateTime* CreatedAt = nullptr;
  const DateTime* UpdatedAt = nullptr;
};

[[nodiscard]] TodoView ViewOf(const Todo& todo);
[[nodiscard]] Status AppendJson(std::string& out, const TodoView& todo);

// All seven keys, always. Fails (leaving `out` partly written) only for a time RFC 3339 cannot
// express; a missing time is written as the zero time "0001-01-01T00:00:00Z".
[[nodiscard]] Status AppendJson(std::string& out, const Todo& todo);
// [record,...], or null for an empty list.
[[nodiscard]] Status AppendJson(std::string& out, std::span<const Todo> todos);

}  // namespace tarnwick
