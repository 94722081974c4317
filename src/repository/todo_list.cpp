/*
 * Serves items from one of two stores: records_ when it has elements, otherwise rows_ with times_
 * running parallel to it, one pair per row. Indexing copies a borrowed row view into an owning
 * record, while the JSON path passes each view to the writer without that copy.
 */
#include "repository/todo_list.h"

#include "repository/todo_column.h"

namespace tarnwick {

// The time pointers aim into times_, so a view must not outlive the list; index must be below
// times_.size().
TodoView TodoList::RowView(std::size_t index) const {
  const int row = static_cast<int>(index);
  return TodoView{.ID = rows_.Value(row, todo_column::kId),
                  .Title = rows_.Value(row, todo_column::kTitle),
                  .Description = rows_.Value(row, todo_column::kDescription),
                  .Completed = rows_.Value(row, todo_column::kCompleted) == "t",
                  .UserID = rows_.Value(row, todo_column::kUserId),
                  .CreatedAt = &times_[index].first,
                  .UpdatedAt = &times_[index].second};
}

Todo TodoList::operator[](std::size_t index) const {
  if (!records_.empty()) return records_[index];
  const TodoView view = RowView(index);
  return Todo{.ID = std::string(view.ID),
              .Title = std::string(view.Title),
              .Description = std::string(view.Description),
              .Completed = view.Completed,
              .UserID = std::string(view.UserID),
              .CreatedAt = *view.CreatedAt,
              .UpdatedAt = *view.UpdatedAt};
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
    // With the present columns the overhead is 169 bytes, so two items whose texts total 10 and 20
    // bytes give 2 + 338 + 30 = 370. Characters that JSON escapes count at their stored length.
    estimate += todo_column::kItemJsonOverhead;
    for (int column : todo_column::kTexts) estimate += rows_.Value(row, column).size();
  }
  // reserve takes a total capacity, hence the bytes already in out are added.
  out.reserve(out.size() + estimate);
  out.push_back('[');
  for (std::size_t index = 0; index < times_.size(); ++index) {
    if (index != 0) out.push_back(',');
    // On failure out keeps the opening bracket and the items written so far.
    if (auto written = tarnwick::AppendJson(out, RowView(index)); !written) return written;
  }
  out.push_back(']');
  return {};
}

}  // namespace tarnwick
