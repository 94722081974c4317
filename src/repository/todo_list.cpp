#include "repository/todo_list.h"

#include "json/writer.h"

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
    out.append("{\"id\":");
    json::AppendString(out, rows_.Value(row, kId));
    out.append(",\"title\":");
    json::AppendString(out, rows_.Value(row, kTitle));
    out.append(",\"description\":");
    json::AppendString(out, rows_.Value(row, kDescription));
    out.append(rows_.Value(row, kCompleted) == "t" ? ",\"completed\":true"
                                                   : ",\"completed\":false");
    out.append(",\"user_id\":");
    json::AppendString(out, rows_.Value(row, kUserId));
    out.append(",\"created_at\":");
    if (auto written = AppendRfc3339Json(out, times_[index].first); !written) return written;
    out.append(",\"updated_at\":");
    if (auto written = AppendRfc3339Json(out, times_[index].second); !written) return written;
    out.push_back('}');
  }
  out.push_back(']');
  return {};
}

}  // namespace tarnwick
