/*
 * Fills bound fields from a JSON object in one pass. ReadRecord checks the syntax and hands the
 * accepted value to ReadCheckedRecord, which walks the keys and reads each value according to the
 * target its field holds. Targets are written as their keys come up, so a failed read can leave
 * some fields already changed.
 */
#include "json/record.h"

#include <optional>
#include <utility>

#include "json/fault_text.h"
#include "json/names.h"
#include "json/pull_reader.h"
#include "json/syntax.h"

namespace tarnwick::json {

Status ReadRecord(std::string_view body, std::string_view record, std::span<const Field> fields) {
  const auto value = CheckFirstValue(body);
  if (!value) return Fail(value.error());
  return ReadCheckedRecord(*value, record, fields);
}

Status ReadCheckedRecord(std::string_view checked_value, std::string_view record,
                         std::span<const Field> fields) {
  Reader reader(checked_value);
  const Kind top = reader.Peek();
  if (top == Kind::kNull) return {};
  if (top != Kind::kObject) return Fail(WrongTopLevelMessage(top, record));

  // A value of the wrong type is remembered and the reading goes on: only the first such fault
  // is reported, and only if nothing worse turns up later.
  std::optional<Error> type_fault;
  // Skips the value as well, because the loop then goes straight on to NextKey().
  const auto note_type_fault = [&](Kind found, const Field& field, std::string_view type) {
    if (!type_fault) type_fault = NewError(WrongTypeMessage(found, record, field.name(), type));
    reader.Skip();
  };

  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    const auto index = FindName(*key, fields, [](const Field& field) { return field.name(); });
    if (!index) {
      reader.Skip();
      continue;
    }
    const Field& field = fields[*index];
    // Tested before the null check below, since a custom field must see null itself.
    if (const auto* custom = std::get_if<Field::CustomTarget>(&field.target_)) {
      if (auto read = custom->read(reader, custom->target); !read) return read;
      continue;
    }
    const Kind kind = reader.Peek();
    if (kind == Kind::kNull) {
      reader.Skip();
      continue;
    }
    if (auto* text = std::get_if<std::string*>(&field.target_)) {
      if (kind != Kind::kString) {
        note_type_fault(kind, field, "string");
        continue;
      }
      reader.ReadString(**text);
    } else if (auto* flag = std::get_if<bool*>(&field.target_)) {
      if (kind != Kind::kBool) {
        note_type_fault(kind, field, "bool");
        continue;
      }
      **flag = reader.ReadBool();
    } else {
      const auto& parsed = std::get<Field::ParsedTarget>(field.target_);
      // Unlike the two kinds above, this returns at once and drops any remembered fault: in
      // {"a":1,"b":2} with a text field a and a parsed field b, only the fault of b is reported.
      if (kind != Kind::kString) {
        return Fail(WrongTypeMessage(kind, record, field.name(), parsed.type_name));
      }
      if (auto read = parsed.parse(reader.ReadRawString(), parsed.target); !read) return read;
    }
  }
  // Reached only after the last key, so the well-typed fields are already filled.
  if (type_fault) return Fail(std::move(*type_fault));
  return {};
}

}  // namespace tarnwick::json
