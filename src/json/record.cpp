#include "json/record.h"

#include <optional>
#include <utility>

#include "json/reader.h"

namespace tarnwick::json {
namespace {

const Field* FindField(std::string_view key, std::span<const Field> fields) {
  for (const Field& field : fields) {
    if (field.name() == key) return &field;
  }
  for (const Field& field : fields) {
    if (EqualFoldName(key, field.name())) return &field;
  }
  return nullptr;
}

}  // namespace

Status ReadRecord(std::string_view body, std::string_view record, std::span<const Field> fields) {
  const auto value = CheckFirstValue(body);
  if (!value) return Fail(value.error());
  Reader reader(*value);
  const Kind top = reader.Peek();
  if (top == Kind::kNull) return {};
  if (top != Kind::kObject) return Fail(WrongTopLevelMessage(top, record));

  // A value of the wrong type is remembered and the reading goes on: only the first such fault
  // is reported, and only if nothing worse turns up later.
  std::optional<Error> type_fault;
  const auto note_type_fault = [&](Kind found, const Field& field, std::string_view type) {
    if (!type_fault) type_fault = NewError(WrongTypeMessage(found, record, field.name(), type));
    reader.Skip();
  };

  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    const Field* field = FindField(*key, fields);
    const Kind kind = reader.Peek();
    if (field == nullptr || kind == Kind::kNull) {
      reader.Skip();
      continue;
    }
    if (auto* text = std::get_if<std::string*>(&field->target_)) {
      if (kind != Kind::kString) {
        note_type_fault(kind, *field, "string");
        continue;
      }
      reader.ReadString(**text);
    } else if (auto* flag = std::get_if<bool*>(&field->target_)) {
      if (kind != Kind::kBool) {
        note_type_fault(kind, *field, "bool");
        continue;
      }
      **flag = reader.ReadBool();
    } else {
      const auto& parsed = std::get<Field::ParsedTarget>(field->target_);
      if (kind != Kind::kString) {
        return Fail(WrongTypeMessage(kind, record, field->name(), parsed.type_name));
      }
      if (auto read = parsed.parse(reader.ReadRawString(), parsed.target); !read) return read;
    }
  }
  if (type_fault) return Fail(std::move(*type_fault));
  return {};
}

}  // namespace tarnwick::json
