#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "db/database.h"
#include "model/date_time.h"

namespace tarnwick {

inline constexpr std::string_view kNoRows = "no rows in result set";

// Reads the fields of one row of a result and keeps the first failure, so that a record is read
// field after field and checked once:
//
//   RowReader r(rows, row);
//   todo.ID = r.Text(kId);
//   todo.Completed = r.Bool(kCompleted);
//   if (!r) return Fail(std::move(r).error());
//
// A NULL or a value of the wrong form fails with the database client's own description. Once a
// read has failed, later reads return an empty value without looking at the row and the first
// failure stays.
class RowReader {
 public:
  RowReader(const db::QueryResult& rows, int row) : rows_(&rows), row_(row) {}
  // The first row of a statement's answer. A failed statement is the reader's failure (a copy of
  // its error), and so is an answer without rows (kNoRows).
  explicit RowReader(const Result<db::QueryResult>& answer);

  // The text as the result holds it, valid while the result lives: reading it copies nothing.
  std::string_view Text(int column);
  // The checks of Text alone, for a text that is read later (the list writes from the rows).
  void CheckText(int column) { (void)Readable(column, "text"); }
  // "t" or "f".
  bool Bool(int column);
  // PostgreSQL's text form of a time.
  DateTime Time(int column);

  [[nodiscard]] explicit operator bool() const noexcept { return !error_; }
  // The first failure; only when the reader has failed.
  [[nodiscard]] const Error& error() const& { return *error_; }
  [[nodiscard]] Error&& error() && { return std::move(*error_); }

 private:
  // Whether the column can be read: no earlier failure, and not NULL (which fails as `type`).
  bool Readable(int column, std::string_view type);

  const db::QueryResult* rows_ = nullptr;
  int row_ = 0;
  std::optional<Error> error_;
};

// `read(reader)` over the first row of a statement's answer, checked once at the end: a failed
// statement, an answer without rows and a failed read all surface as the error.
template <class Read>
[[nodiscard]] auto ReadFirstRow(const Result<db::QueryResult>& answer, Read&& read)
    -> Result<std::invoke_result_t<Read&, RowReader&>> {
  RowReader r(answer);
  auto record = read(r);
  if (!r) return Fail(std::move(r).error());
  return record;
}

}  // namespace tarnwick
