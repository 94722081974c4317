#include "model/todo.h"

#include "json/record.h"
#include "json/writer.h"

namespace tarnwick {
namespace {

// A time in a request body is checked for its form only; the database sets both times.
Status ReadTime(std::string_view raw, std::optional<DateTime>& field) {
  // The field is assigned only after the text has parsed, so a bad time leaves it as it was.
  auto time = ParseRfc3339(raw);
  if (!time) return Fail(std::move(time).error());
  field = *time;
  return {};
}

Status AppendTime(std::string& out, const DateTime* time) {
  if (time == nullptr) {
    out.append(R"("0001-01-01T00:00:00Z")");
    return {};
  }
  return AppendRfc3339Json(out, *time);
}

}  // namespace

Status ReadJson(std::string_view body, Todo& todo) {
  constexpr std::string_view kTimeType = "time (an RFC 3339 string)";
  const json::Field fields[] = {
      {"id", todo.ID},
      {"title", todo.Title},
      {"description", todo.Description},
      {"completed", todo.Completed},
      {"user_id", todo.UserID},
      json::Field::Parsed<ReadTime>("created_at", kTimeType, todo.CreatedAt),
      json::Field::Parsed<ReadTime>("updated_at", kTimeType, todo.UpdatedAt),
  };
  return json::ReadRecord(body, "Todo", fields);
}

TodoView ViewOf(const Todo& todo) {
  return TodoView{.ID = todo.ID,
                  .Title = todo.Title,
                  .Description = todo.Description,
                  .Completed = todo.Completed,
                  .UserID = todo.UserID,
                  .CreatedAt = todo.CreatedAt ? &*todo.CreatedAt : nullptr,
                  .UpdatedAt = todo.UpdatedAt ? &*todo.UpdatedAt : nullptr};
}

Status AppendJson(std::string& out, const Todo& todo) { return AppendJson(out, ViewOf(todo)); }

Status AppendJson(std::string& out, const TodoView& todo) {
  out.append(R"({"id":)");
  json::AppendString(out, todo.ID);
  out.append(R"(,"title":)");
  json::AppendString(out, todo.Title);
  out.append(R"(,"description":)");
  json::AppendString(out, todo.Description);
  out.append(todo.Completed ? R"(,"completed":true)" : R"(,"completed":false)");
  out.append(R"(,"user_id":)");
  json::AppendString(out, todo.UserID);
  out.append(R"(,"created_at":)");
  if (auto written = AppendTime(out, todo.CreatedAt); !written) return written;
  out.append(R"(,"updated_at":)");
  if (auto written = AppendTime(out, todo.UpdatedAt); !written) return written;
  out.push_back('}');
  return {};
}

Status AppendJson(std::string& out, std::span<const Todo> todos) {
  if (todos.empty()) {
    out.append("null");
    return {};
  }
  out.push_back('[');
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i != 0) out.push_back(',');
    // On failure out keeps the opening bracket and the items before this one, so it is not valid
    // JSON.
    if (auto written = AppendJson(out, todos[i]); !written) return written;
  }
  out.push_back(']');
  return {};
}

}  // namespace tarnwick
