// The row reader over results built in memory with libpq's own constructors: no server needed.
#include "repository/row_reader.h"

#include <libpq-fe.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Cell = std::optional<std::string>;  // nullopt: NULL

// One result with these column names and rows, all as text.
db::QueryResult MakeResult(const std::vector<std::string>& names,
                           const std::vector<std::vector<Cell>>& rows) {
  // No connection is passed, so the result stands alone; its status is that of a query that
  // returns rows, even if none are added.
  PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> columns;
  for (const std::string& name : names) {
    // The cast is needed because libpq declares the name as a non-const pointer; PQsetResultAttrs
    // copies it and does not write to it.
    columns.push_back(PGresAttDesc{.name = const_cast<char*>(name.c_str()),
                                   .tableid = 0,
                                   .columnid = 0,
                                   .format = 0,
                                   .typid = 25,
                                   .typlen = -1,
                                   .atttypmod = -1});
  }
  // The result is handed to its owner before it is filled; the raw pointer still refers to the
  // same object for the calls below.
  db::QueryResult owned(result);
  // The columns must be set before any value, since PQsetvalue refuses a column index that the
  // result does not have.
  EXPECT_EQ(PQsetResultAttrs(result, static_cast<int>(columns.size()), columns.data()), 1);
  // Rows must go in ascending order: PQsetvalue adds a row only when its index equals the current
  // row count.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t column = 0; column < rows[row].size(); ++column) {
      const Cell& cell = rows[row][column];
      // A length of -1 stores NULL, while an empty string has length 0 and stays a value distinct
      // from NULL.
      EXPECT_EQ(PQsetvalue(result, static_cast<int>(row), static_cast<int>(column),
                           cell ? const_cast<char*>(cell->data()) : nullptr,
                           cell ? static_cast<int>(cell->size()) : -1),
                1);
    }
  }
  return owned;
}

// One row: good values of each kind, then one fault each.
enum Column {
  // The enumerators serve as column indexes, so their order must match that of kColumns; a new
  // column has to go in at the same place in both.
  kGoodText,
  kTrue,
  kFalse,
  kGoodTime,
  kNullText,
  kNullBool,
  kWordBool,
  kNullTime,
  kBadTime
};
const std::vector<std::pair<std::string, Cell>> kColumns = {
    {"title", "a\tb"},                              // kGoodText
    {"done", "t"},                                  // kTrue
    {"gone", "f"},                                  // kFalse
    {"created_at", "1999-12-31 23:59:58.5-03:30"},  // kGoodTime
    {"note", std::nullopt},                         // kNullText
    {"flag", std::nullopt},                         // kNullBool
    {"seen", "yes"},                                // kWordBool
    {"updated_at", std::nullopt},                   // kNullTime
    {"due", "soon"},                                // kBadTime
};

db::QueryResult OneRow() {
  std::vector<std::string> names;
  std::vector<Cell> row;
  for (const auto& [name, cell] : kColumns) {
    names.push_back(name);
    row.push_back(cell);
  }
  return MakeResult(names, {row});
}

TEST(RowReader, ReadsEachKindOfValue) {
  db::QueryResult rows = OneRow();
  RowReader r(rows, 0);
  EXPECT_EQ(r.Text(kGoodText), "a\tb");
  EXPECT_TRUE(r.Bool(kTrue));
  EXPECT_FALSE(r.Bool(kFalse));
  // The last member is the offset in seconds; the sign covers hours and minutes, so -03:30 is
  // -12600.
  const DateTime want{1999, 12, 31, 23, 59, 58, 500'000'000, -(3 * 3600 + 30 * 60)};
  EXPECT_EQ(r.Time(kGoodTime), want);
  EXPECT_TRUE(r);
}

// Each fault after a good read, followed by more faults and good reads: the reader reports the
// first fault in the client's words, and every later read returns an empty value.
TEST(RowReader, KeepsTheFirstFailureAndLaterReadsReturnNothing) {
  // The cause is taken from the parser itself, so this test checks that the reader passes it on
  // and does not depend on its wording.
  const std::string bad_time_cause = ParseDatabaseTime("soon").error().message;
  struct Case {
    const char* name;
    std::function<void(RowReader&)> read;  // the failing read, with what it returns
    std::string message;
  };
  const Case cases[] = {
      {"NULL text", [](RowReader& r) { EXPECT_EQ(r.Text(kNullText), ""); },
       R"(cannot convert NULL in column "note" to text)"},
      {"NULL text, checked only", [](RowReader& r) { r.CheckText(kNullText); },
       R"(cannot convert NULL in column "note" to text)"},
      {"NULL flag", [](RowReader& r) { EXPECT_FALSE(r.Bool(kNullBool)); },
       R"(cannot convert NULL in column "flag" to bool)"},
      {"flag neither t nor f", [](RowReader& r) { EXPECT_FALSE(r.Bool(kWordBool)); },
       R"(cannot convert "yes" in column "seen" to bool)"},
      {"NULL time", [](RowReader& r) { EXPECT_EQ(r.Time(kNullTime), DateTime{}); },
       R"(cannot convert NULL in column "updated_at" to time)"},
      {"malformed time", [](RowReader& r) { EXPECT_EQ(r.Time(kBadTime), DateTime{}); },
       R"(cannot convert column "due" to time: )" + bad_time_cause},
  };
  db::QueryResult rows = OneRow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader is needed for each case, because a failure sticks to the reader for good; the
    // result under it can be shared.
    RowReader r(rows, 0);
    r.CheckText(kGoodText);
    EXPECT_EQ(r.Text(kGoodText), "a\tb");
    c.read(r);
    // Stops here if no failure was recorded, since the next line needs an error to look at.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);

    // These columns hold good values and the same text was read above, so an empty answer can only
    // come from the earlier failure.
    EXPECT_EQ(r.Text(kGoodText), "");
    EXPECT_FALSE(r.Bool(kTrue));
    EXPECT_EQ(r.Time(kGoodTime), DateTime{});
    // On a fresh reader these columns would bring faults of their own, so the final check shows
    // that none of them replaces the first message.
    for (Column other : {kNullText, kNullBool, kWordBool, kNullTime, kBadTime}) {
      r.CheckText(other);
      (void)r.Text(other);
      (void)r.Time(other);
    }
    EXPECT_EQ(std::move(r).error().message, c.message);
  }
}

TEST(RowReader, FirstRowOfAnAnswer) {
  struct Case {
    const char* name;
    Result<db::QueryResult> answer;
    Result<std::string> read;
  };
  // The first row must win over the second, so "7" is expected and not "8". An answer without rows
  // becomes a fault of its own, and a failed statement keeps its message unchanged.
  Case cases[] = {
      {"a row", MakeResult({"id"}, {{"7"}, {"8"}}), "7"},
      {"no row", MakeResult({"id"}, {}), Fail("no rows in result set")},
      {"failed statement", Fail("ERROR: boom (SQLSTATE XX000)"),
       Fail("ERROR: boom (SQLSTATE XX000)")},
      {"NULL in the row", MakeResult({"id"}, {{std::nullopt}}),
       Fail(R"(cannot convert NULL in column "id" to text)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda does not check the reader, so for a NULL it still returns a string; ReadFirstRow
    // has to turn the reader's failure into the error.
    auto read = ReadFirstRow(c.answer, [](RowReader& r) { return std::string(r.Text(0)); });
    // Both sides must agree before either branch below reads a value or an error from them.
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.read);
    } else {
      EXPECT_EQ(read.error().message, c.read.error().message);
    }
  }
}

}  // namespace
}  // namespace tarnwick
