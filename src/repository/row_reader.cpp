/*
 * Reads one result row's text fields as typed values and remembers the first failure. Text, Bool
 * and Time ask Readable before they touch the row. That order matters: a reader built from a
 * failed or empty answer has a null rows_, and only the error check at the top of Readable keeps
 * it from being dereferenced.
 */
#include "repository/row_reader.h"

#include <string>
#include <utility>

namespace tarnwick {

RowReader::RowReader(const Result<db::QueryResult>& answer) {
  if (!answer) {
    error_ = answer.error();
  } else if (answer->Rows() == 0) {
    error_ = NewError(std::string(kNoRows));
  } else {
    // Borrowed, so the answer must outlive the reader; row_ keeps its default 0, the first row.
    rows_ = &*answer;
  }
}

bool RowReader::Readable(int column, std::string_view type) {
  if (error_) return false;
  if (!rows_->IsNull(row_, column)) return true;
  std::string message = "cannot convert NULL in column \"";
  message.append(rows_->ColumnName(column)).append("\" to ").append(type);
  error_ = NewError(std::move(message));
  return false;
}

std::string_view RowReader::Text(int column) {
  if (!Readable(column, "text")) return {};
  return rows_->Value(row_, column);
}

bool RowReader::Bool(int column) {
  if (!Readable(column, "bool")) return false;
  const std::string_view value = rows_->Value(row_, column);
  if (value == "t") return true;
  // Any other text, "true" included, is an error; the false returned with it differs from a real
  // "f" only through the reader's state.
  if (value != "f") {
    std::string message = "cannot convert \"";
    message.append(value)
        .append("\" in column \"")
        .append(rows_->ColumnName(column))
        .append("\" to bool");
    error_ = NewError(std::move(message));
  }
  return false;
}

DateTime RowReader::Time(int column) {
  if (!Readable(column, "time")) return {};
  auto time = ParseDatabaseTime(rows_->Value(row_, column));
  if (!time) {
    std::string message = "cannot convert column \"";
    message.append(rows_->ColumnName(column)).append("\" to time");
    error_ = WrapError(message, std::move(time).error());
    return {};
  }
  return *time;
}

}  // namespace tarnwick
