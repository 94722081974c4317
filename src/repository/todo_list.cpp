#include "repository/todo_list.h"

namespace tarnwick {
namespace {
enum Column { kId, kTitle, kDescription, kCompleted, kUserId, kCreatedAt, kUpdatedAt };
}  // namespace

Todo TodoList::operator[](std::size_t index) const {
  if (!records_.empty()) return records_[index];
  int row = static_cast<int>(index);
  Todo todo;
  todo.ID = rows_.Value(row, kId);
  todo.Title = rows_.Value(row, kTitle);
  todo.Description = rows_.Value(row, kDescription);
  todo.Completed = rows_.Value(row, kCompleted) == "t";
  todo.UserID = rows_.Value(row, kUserId);
  todo.CreatedAt = times_[index].first;
  todo.UpdatedAt = times_[index].second;
  return todo;
}

Status TodoList::AppendJson(std::string& out) const {
  if (!records_.empty()) return tarnwick::AppendJson(out, records_);
  if (times_.empty()) {
    out.append("null");
    return {};
  }
  out.push_back('[');
  for (std::size_t index = 0; index < times_.size(); ++index) {
    int row = static_cast<int>(index);
    if (index != 0) out.push_back(',');
    TodoView todo{.ID = rows_.Value(row, kId),
                  .Title = rows_.Value(row, kTitle),
                  .Description = rows_.Value(row, kDescription),
                  .Completed = rows_.Value(row, kCompleted) == "t",
                  .UserID = rows_.Value(row, kUserId),
                  .CreatedAt = &times_[index].first,
                  .UpdatedAt = &times_[index].second};
    if (auto written = tarnwick::AppendJson(out, todo); !written) return written;
  }
  out.push_back(']');
  return {};
}

}  // namespace tarnwick
