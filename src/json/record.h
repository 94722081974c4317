#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tarnwick::json {

class Reader;

// Binds one record field to the JSON name that fills it, for ReadRecord.
class Field {
 public:
  // Text fields take JSON strings only.
  Field(std::string_view name, std::string& text) : name_(name), target_(&text) {}
  // Boolean fields take true and false only.
  Field(std::string_view name, bool& flag) : name_(name), target_(&flag) {}

  // A field read from a JSON string by a parser of its own: `Parse(raw, target)` gets the bytes
  // between the quotes as written and returns a Status. Its fault ends the reading at once, and
  // so does any JSON type other than string or null; `type_name` names the field's type in that
  // fault.
  template <auto Parse, class T>
  [[nodiscard]] static Field Parsed(std::string_view name, std::string_view type_name, T& target) {
    return Field(name, ParsedTarget{
                           .type_name = type_name,
                           .target = &target,
                           .parse = [](std::string_view raw, void* field) -> Status {
                             return Parse(raw, *static_cast<T*>(field));
                           },
                       });
  }

  // A field that reads its value itself, for shapes the kinds above do not cover:
  // `Read(reader, target)` finds the reader before the value, whatever its JSON type (null
  // included), must consume exactly that one value, and returns a Status. Its fault ends the
  // reading at once.
  template <auto Read, class T>
  [[nodiscard]] static Field Custom(std::string_view name, T& target) {
    return Field(name, CustomTarget{
                           .target = &target,
                           .read = [](Reader& reader, void* field) -> Status {
                             return Read(reader, *static_cast<T*>(field));
                           },
                       });
  }

  [[nodiscard]] std::string_view name() const { return name_; }

 private:
  struct ParsedTarget {
    std::string_view type_name;
    void* target;
    Status (*parse)(std::string_view raw, void* target);
  };
  struct CustomTarget {
    void* target;
    Status (*read)(Reader& reader, void* target);
  };

  Field(std::string_view name, ParsedTarget target) : name_(name), target_(target) {}
  Field(std::string_view name, CustomTarget target) : name_(name), target_(target) {}

  friend Status ReadCheckedRecord(std::string_view checked_value, std::string_view record,
                                  std::span<const Field> fields);

  std::string_view name_;
  std::variant<std::string*, bool*, ParsedTarget, CustomTarget> target_;
};

// Reads a request body into the bound fields. Only the first JSON value of the body is read, and
// it is checked for syntax as a whole first (see CheckFirstValue); then ReadCheckedRecord.
[[nodiscard]] Status ReadRecord(std::string_view body, std::string_view record,
                                std::span<const Field> fields);

// Reads a value that CheckFirstValue or CheckWholeText accepted into the bound fields. It must be
// an object, which fills the fields, or null, which leaves them as they are; anything else is
// "json: cannot unmarshal array into a value of type <record>". Keys find their field by
// FindName; unknown keys are skipped with their value; the last occurrence of a key wins; null
// leaves a field as it is (a custom field decides for itself). A value of the wrong JSON type
// does not stop the reading: the first such fault is returned at the end
// ("json: cannot unmarshal number into field Todo.title of type string"), unless a parsed or
// custom field failed, which ends the reading at once.
[[nodiscard]] Status ReadCheckedRecord(std::string_view checked_value, std::string_view record,
                                       std::span<const Field> fields);

}  // namespace tarnwick::json
