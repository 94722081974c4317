#pragma once

// Log lines written as JSON, read back for tests: one object per line, its members by name.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test {

struct JsonMember {
  std::string kind;  // "string", "number", "null", "bool", "array", "object"
  std::string text;  // a string decoded; any other value as written
};

using JsonObject = std::map<std::string, JsonMember, std::less<>>;

// The object on `line` (no line feed), or nothing when the line is not exactly one JSON object.
[[nodiscard]] std::optional<JsonObject> ParseJsonObject(std::string_view line);

// Every line of `text` that starts with "{", parsed; a line that does not parse is left out.
[[nodiscard]] std::vector<JsonObject> JsonLines(std::string_view text);

}  // namespace tarnwick::test
