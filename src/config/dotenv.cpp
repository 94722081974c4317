#include "config/dotenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <unistd.h>

#include "base/utf8.h"

namespace tarnwick {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes the UTF-8 character at `pos`. An invalid or truncated sequence yields U+FFFD with width
// one, so a stray byte never swallows its neighbours.
struct Decoded {
  char32_t rune;
  std::size_t width;
};

Decoded DecodeAt(std::string_view text, std::size_t pos) {
  char32_t rune = 0;
  const std::size_t width = DecodeUtf8(text, pos, rune);
  if (width == 0) return {0xFFFD, 1};
  return {rune, width};
}

// The blanks of the file format: white space without the line feed.
bool IsBlank(char32_t c) {
  switch (c) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// White space as Unicode defines it.
bool IsUnicodeSpace(char32_t c) {
  if (c == '\n' || IsBlank(c)) return true;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

template <class Pred>
std::size_t SkipLeading(std::string_view text, std::size_t pos, Pred pred) {
  while (pos < text.size()) {
    Decoded d = DecodeAt(text, pos);
    if (!pred(d.rune)) break;
    pos += d.width;
  }
  return pos;
}

// Trims characters matching `pred` from both ends, reading the text as UTF-8.
template <class Pred>
std::string_view Trim(std::string_view text, Pred pred, bool left, bool right) {
  if (left) text.remove_prefix(SkipLeading(text, 0, pred));
  if (right) {
    // Decode forward to find where the trailing run starts: UTF-8 cannot be decoded backwards
    // reliably when invalid bytes are about.
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      Decoded d = DecodeAt(text, pos);
      pos += d.width;
      if (!pred(d.rune)) keep = pos;
    }
    text = text.substr(0, keep);
  }
  return text;
}

// Name characters are judged one byte at a time, each byte taken as a Latin-1 character: letters
// and numerals of Latin-1, "_", "." and blanks.
bool IsNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '.' || IsBlank(c)) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;                              // ª µ º
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return true;  // ² ³ ¹ ¼-¾
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;  // À-ÿ less × ÷
}

bool IsRefNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

using Vars = std::map<std::string, std::string, std::less<>>;

// How much longer than the file itself its values may grow through references. A few lines of
// "A=$A$A" double a value each time; without a bound a file of a few hundred bytes would take
// gigabytes (and the server would never start). Real files expand by a few bytes, if at all.
constexpr std::size_t kExpansionAllowance = 1 << 20;

// Replaces "$NAME", "${NAME}", "$(NAME" and "$({NAME}" by the value an earlier statement gave
// NAME. A reference escaped with a backslash loses only the backslash; one without a name stays.
// Fails once the result would exceed `limit` bytes.
Result<std::string> ExpandReferences(std::string_view text, const Vars& vars, std::size_t limit) {
  auto too_long = [] {
    return Fail("references make the values more than 1 MiB longer than the file");
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const bool escaped = text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == '$';
    if (!escaped && text[pos] != '$') {
      out.push_back(text[pos++]);
      continue;
    }
    const std::size_t start = pos;
    pos += escaped ? 2 : 1;
    if (pos < text.size() && text[pos] == '(') ++pos;
    if (pos < text.size() && text[pos] == '{') ++pos;
    const std::size_t name_start = pos;
    while (pos < text.size() && IsRefNameChar(text[pos])) ++pos;
    const std::string_view name = text.substr(name_start, pos - name_start);
    if (pos < text.size() && text[pos] == '}') ++pos;
    const std::string_view whole = text.substr(start, pos - start);
    if (escaped) {
      out.append(whole.substr(1));
    } else if (!name.empty()) {
      if (auto it = vars.find(name); it != vars.end()) {
        if (it->second.size() > limit - std::min(limit, out.size())) return too_long();
        out.append(it->second);
      }
    } else {
      out.append(whole);
    }
  }
  if (out.size() > limit) return too_long();
  return out;
}

// The two escape passes of a double-quoted value. The first turns "\n" and "\r" into line ends
// and keeps every other pair; the second drops each backslash not followed by "$", leaving those
// for the reference pass.
std::string UnescapeDoubleQuoted(std::string_view text) {
  std::string first;
  first.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] != '\n') {
      const char next = text[pos + 1];
      if (next == 'n') {
        first.push_back('\n');
      } else if (next == 'r') {
        first.push_back('\r');
      } else {
        first.append(text.substr(pos, 2));
      }
      pos += 2;
    } else {
      first.push_back(text[pos++]);
    }
  }
  std::string second;
  second.reserve(first.size());
  for (std::size_t pos = 0; pos < first.size();) {
    if (first[pos] == '\\' && pos + 1 < first.size() && first[pos + 1] != '$') {
      second.push_back(first[pos + 1]);
      pos += 2;
    } else {
      second.push_back(first[pos++]);
    }
  }
  return second;
}

// Finds the start of the next statement at or after `pos`, skipping white space and comment
// lines; npos at the end of the text.
std::size_t StatementStart(std::string_view text, std::size_t pos) {
  for (;;) {
    pos = SkipLeading(text, pos, IsUnicodeSpace);
    if (pos >= text.size()) return std::string_view::npos;
    if (text[pos] != '#') return pos;
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return pos;
  }
}

struct Statement {
  std::string name;
  std::string value;
  std::size_t rest;  // where parsing resumes
};

// `limit`: the most bytes the statement's value may take once references are expanded.
Result<Statement> ParseStatement(std::string_view text, std::size_t pos, const Vars& vars,
                                 std::size_t limit) {
  constexpr std::string_view kExport = "export";
  if (text.substr(pos).starts_with(kExport)) {
    const std::size_t after = pos + kExport.size();
    if (after < text.size() && IsBlank(DecodeAt(text, after).rune)) {
      pos = SkipLeading(text, after, IsBlank);
    }
  }
  if (pos >= text.size()) return Fail("unexpected end of file after export");

  Statement statement;
  std::size_t value_start = pos;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=' || c == ':') {
      statement.name = Trim(text.substr(pos, i - pos), IsUnicodeSpace, false, true);
      value_start = i + 1;
      break;
    }
    if (!IsNameByte(static_cast<unsigned char>(c))) {
      return Fail("unexpected character in variable name at offset " + std::to_string(i));
    }
  }
  // A name that runs to the end of the file without a separator leaves the statement nameless;
  // the whole text is read as its value and the pair is dropped later.
  value_start = SkipLeading(text, value_start, IsBlank);
  const std::string_view rest = text.substr(value_start);

  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    const char quote = rest[0];
    std::size_t close = 1;
    while (close < rest.size() && (rest[close] != quote || rest[close - 1] == '\\')) ++close;
    if (close >= rest.size()) return Fail("unterminated quoted value");
    std::string_view enclosed = rest.substr(0, close);
    while (!enclosed.empty() && enclosed.front() == quote) enclosed.remove_prefix(1);
    while (!enclosed.empty() && enclosed.back() == quote) enclosed.remove_suffix(1);
    if (quote == '"') {
      auto expanded = ExpandReferences(UnescapeDoubleQuoted(enclosed), vars, limit);
      if (!expanded) return std::unexpected(std::move(expanded).error());
      statement.value = std::move(*expanded);
    } else {
      statement.value = std::string(enclosed);
    }
    statement.rest = value_start + close + 1;
    return statement;
  }

  const std::size_t line_end = rest.find_first_of("\n\r");
  std::string_view line = rest.substr(0, line_end);
  // A comment starts at the last "#" that follows a blank; a leading "#" is part of the value.
  std::size_t cut = std::string_view::npos;
  std::size_t previous_width = 0;
  bool previous_blank = false;
  for (std::size_t i = 0; i < line.size(); i += previous_width) {
    if (line[i] == '#' && i > 0 && previous_blank) cut = i;
    Decoded d = DecodeAt(line, i);
    previous_blank = IsBlank(d.rune);
    previous_width = d.width;
  }
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  auto expanded = ExpandReferences(Trim(line, IsBlank, true, true), vars, limit);
  if (!expanded) return std::unexpected(std::move(expanded).error());
  statement.value = std::move(*expanded);
  statement.rest = line_end == std::string_view::npos ? text.size() : value_start + line_end;
  return statement;
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the file is read once, on the start-up thread
  if (!file) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[8192];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    content.append(buffer, count);
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
  if (std::ferror(file.get())) return Fail("read " + path + ": " + std::strerror(errno));
  return content;
}

}  // namespace

Result<Pairs> ParseDotEnv(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }

  Pairs pairs;
  Vars vars;
  // The bound is on all values together: many lines that each stay under it add up as well.
  const std::size_t budget = text.size() + kExpansionAllowance;
  std::size_t used = 0;
  for (std::size_t pos = StatementStart(text, 0); pos != std::string_view::npos;
       pos = StatementStart(text, pos)) {
    Result<Statement> statement = ParseStatement(text, pos, vars, budget - std::min(budget, used));
    if (!statement) return Fail(std::move(statement).error());
    used += statement->value.size();
    pos = statement->rest;
    if (statement->name.empty()) continue;  // could never be set in the environment
    vars[statement->name] = statement->value;
    pairs.emplace_back(std::move(statement->name), std::move(statement->value));
  }
  return pairs;
}

Status LoadDotEnv(const std::string& path) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content) return Fail(std::move(content).error());
  Result<Pairs> pairs = ParseDotEnv(*content);
  if (!pairs) return Fail(std::move(pairs).error());

  // The environment as it was before loading decides; a name the file repeats is set once, with
  // its last value.
  std::set<std::string, std::less<>> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.emplace(text.substr(0, text.find('=')));
  }
  std::map<std::string, std::string, std::less<>> last;
  for (auto& [name, value] : *pairs) last[name] = std::move(value);
  for (const auto& [name, value] : last) {
    if (present.contains(name)) continue;
    // setenv cannot carry a NUL inside a value; such a pair is skipped like any unsettable one.
    if (value.find('\0') != std::string::npos) continue;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): runs once on the start-up thread
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace tarnwick
