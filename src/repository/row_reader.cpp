#include "repository/row_reader.h"

namespace tarnwick {
namespace {

Error NullError(const db::QueryResult& rows, int column, std::string_view type) {
  std::string message = "cannot convert NULL in column \"";
  message.append(rows.ColumnName(column)).append("\" to ").append(type);
  return NewError(std::move(message));
}

}  // namespace

Status CheckText(const db::QueryResult& rows, int row, int column) {
  if (rows.IsNull(row, column)) return std::unexpected(NullError(rows, column, "text"));
  return {};
}

Result<std::string> ReadText(const db::QueryResult& rows, int row, int column) {
  if (rows.IsNull(row, column)) return std::unexpected(NullError(rows, column, "text"));
  return std::string(rows.Value(row, column));
}

Result<bool> ReadBool(const db::QueryResult& rows, int row, int column) {
  if (rows.IsNull(row, column)) return std::unexpected(NullError(rows, column, "bool"));
  std::string_view value = rows.Value(row, column);
  if (value == "t") return true;
  if (value == "f") return false;
  std::string message = "cannot convert \"";
  message.append(value)
      .append("\" in column \"")
      .append(rows.ColumnName(column))
      .append("\" to bool");
  return Fail(std::move(message));
}

Result<DateTime> ReadTime(const db::QueryResult& rows, int row, int column) {
  if (rows.IsNull(row, column)) return std::unexpected(NullError(rows, column, "time"));
  auto time = ParseDatabaseTime(rows.Value(row, column));
  if (!time) {
    std::string message = "cannot convert column \"";
    message.append(rows.ColumnName(column)).append("\" to time");
    return std::unexpected(WrapError(message, std::move(time).error()));
  }
  return *time;
}

}  // namespace tarnwick
