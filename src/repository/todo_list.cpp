#include "repository/todo_list.h"

namespace tarnwick {
namespace {

enum Column { kId, kTitle, kDescription, kCompleted, kUserId, kCreatedAt, kUpdatedAt };

// What one item's JSON adds to its four texts: keys, quotes, commas, the longer "completed" and
// two times with a fraction and an offset.
constexpr std::size_t kItemOverhead = 97 + 2 * 36;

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
  // Reserved once: grown by doubling, a long list was copied again at every step and briefly
  // held one and a half times its size.
  std::size_t estimate = 2;
  for (std::size_t index = 0; index < times_.size(); ++index) {
    const int row = static_cast<int>(index);
    estimate += rows_.Value(row, kId).size() + rows_.Value(row, kTitle).size() +
                rows_.Value(row, kDescription).size() + rows_.Value(row, kUserId).size() +
                kItemOverhead;
  }
  out.reserve(out.size() + estimate);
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
