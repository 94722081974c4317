#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::todo_column {

// The one place that lists the columns of mst_todos the store reads back. The statements'
// column lists, the column indices and the list's size estimate are all made from this table, so
// a new column is added here (and to the record, its JSON form and the schema) only.
enum class Kind { kText, kBool, kTime };

struct Column {
  std::string_view name;
  Kind kind;
};

inline constexpr std::array<Column, 7> kColumns{{
    {"id", Kind::kText},
    {"title", Kind::kText},
    {"description", Kind::kText},
    {"completed", Kind::kBool},
    {"user_id", Kind::kText},
    {"created_at", Kind::kTime},
    {"updated_at", Kind::kTime},
}};

// A column's position in the statements' lists; a name not in the table does not compile.
consteval int IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (kColumns[i].name == name) return static_cast<int>(i);
  }
  throw "not a column of mst_todos";
}

inline constexpr int kId = IndexOf("id");
inline constexpr int kTitle = IndexOf("title");
inline constexpr int kDescription = IndexOf("description");
inline constexpr int kCompleted = IndexOf("completed");
inline constexpr int kUserId = IndexOf("user_id");
inline constexpr int kCreatedAt = IndexOf("created_at");
inline constexpr int kUpdatedAt = IndexOf("updated_at");

consteval std::size_t CountOf(Kind kind) {
  std::size_t count = 0;
  for (const Column& column : kColumns) count += column.kind == kind ? 1 : 0;
  return count;
}

// The text columns in table order: what the list checks for NULL and measures for its estimate.
inline constexpr std::array<int, CountOf(Kind::kText)> kTexts = [] {
  std::array<int, CountOf(Kind::kText)> columns{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (kColumns[i].kind == Kind::kText) columns[at++] = static_cast<int>(i);
  }
  return columns;
}();

namespace detail {

constexpr std::string_view kSeparator = ", ";

consteval std::size_t ListSize() {
  std::size_t size = kSeparator.size() * (kColumns.size() - 1);
  for (const Column& column : kColumns) size += column.name.size();
  return size;
}

inline constexpr std::array<char, ListSize()> kListText = [] {
  std::array<char, ListSize()> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i != 0) {
      for (char c : kSeparator) text[at++] = c;
    }
    for (char c : kColumns[i].name) text[at++] = c;
  }
  return text;
}();

// What a value adds to its own text in the JSON of an item: the quotes of a text, the longer
// "false", a quoted time with a fraction and an offset.
constexpr std::size_t JsonValueBytes(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return 2;
    case Kind::kBool:
      return 5;
    case Kind::kTime:
      return 36;
  }
  return 0;
}

}  // namespace detail

// "id, title, ..., updated_at", for the statements' SELECT and RETURNING lists.
inline constexpr std::string_view kList{detail::kListText.data(), detail::kListText.size()};

// What one item's JSON adds to its texts: each key (the column's name) with its quotes, colon and
// the comma or brace before it, each value's own overhead (above), the closing brace and the
// comma before the next item. Only an estimate for reserving the answer: a key that differs from
// its column's name costs at most a reallocation.
inline constexpr std::size_t kItemJsonOverhead = [] {
  std::size_t bytes = 2;
  for (const Column& column : kColumns) {
    bytes += column.name.size() + 4 + detail::JsonValueBytes(column.kind);
  }
  return bytes;
}();

}  // namespace tarnwick::todo_column
