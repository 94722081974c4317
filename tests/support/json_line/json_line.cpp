/*
 * Turns log text into maps from member name to kind and text. JsonLines cuts the text at line
 * feeds and hands each line that starts with a brace to ParseJsonObject, which checks the line as
 * a whole before it walks the members with a pull reader.
 */
#include "support/json_line/json_line.h"

#include "json/pull_reader.h"
#include "json/syntax.h"

namespace tarnwick::test {

std::optional<JsonObject> ParseJsonObject(std::string_view line) {
  auto checked = json::CheckWholeText(line);
  if (!checked) return std::nullopt;
  json::Reader reader(*checked);
  if (reader.Peek() != json::Kind::kObject) return std::nullopt;
  JsonObject object;
  reader.EnterObject();
  while (auto key = reader.NextKey()) {
    const std::string name(*key);
    JsonMember member;
    switch (reader.Peek()) {
      case json::Kind::kString:
        member.kind = "string";
        reader.ReadString(member.text);
        break;
      case json::Kind::kNumber:
        member.kind = "number";
        member.text = reader.ReadNumber();
        break;
      case json::Kind::kNull:
        member.kind = "null";
        member.text = reader.Skip();
        break;
      case json::Kind::kBool:
        member.kind = "bool";
        member.text = reader.Skip();
        break;
      case json::Kind::kArray:
        member.kind = "array";
        member.text = reader.Skip();
        break;
      case json::Kind::kObject:
        member.kind = "object";
        member.text = reader.Skip();
        break;
    }
    // If a name comes twice, the later member replaces the earlier one.
    object[name] = std::move(member);
  }
  return object;
}

std::vector<JsonObject> JsonLines(std::string_view text) {
  std::vector<JsonObject> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with('{')) {
      if (auto object = ParseJsonObject(line)) lines.push_back(std::move(*object));
    }
    // A last line without a line feed ends the loop: npos + 1 would wrap to 0, remove nothing and
    // read that line forever. In "{}\n{}" the first pass finds end = 2, the second npos.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tarnwick::test
