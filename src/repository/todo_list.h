#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/database.h"
#include "model/date_time.h"
#include "model/todo.h"

namespace tarnwick {

// The list of to-do items as read by the store. It keeps the database's rows instead of copying
// every row into a record, so the list endpoint writes its JSON straight from the row texts. The
// store has already checked every row, so reading a record or writing the JSON cannot meet a
// NULL or a malformed value.
class TodoList {
 public:
  TodoList() = default;
  // `rows` holds the columns of todo_column.h in their order, every row already checked;
  // `times` the parsed times of each row.
  TodoList(db::QueryResult rows, std::vector<std::pair<DateTime, DateTime>> times)
      : rows_(std::move(rows)), times_(std::move(times)) {}
  // A list made of records (tests, fakes).
  explicit TodoList(std::vector<Todo> records) : records_(std::move(records)) {}

  [[nodiscard]] std::size_t size() const noexcept {
    return records_.empty() ? times_.size() : records_.size();
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] Todo operator[](std::size_t index) const;

  // The JSON array of the items in list order, or null when the list is empty.
  [[nodiscard]] Status AppendJson(std::string& out) const;

 private:
  // The row's texts and times, borrowed.
  [[nodiscard]] TodoView RowView(std::size_t index) const;

  db::QueryResult rows_;
  std::vector<std::pair<DateTime, DateTime>> times_;
  std::vector<Todo> records_;
};

}  // namespace tarnwick
