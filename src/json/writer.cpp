#include "json/writer.h"

#include <array>
#include <cstddef>

#include "base/hex.h"
#include "base/utf8.h"

namespace tarnwick::json {
namespace {

// For each ASCII byte: 0 when it is written as it is, otherwise the letter of its short escape,
// or 'u' for the \u00xx form. "<", ">" and "&" are escaped so that a response can never be
// mistaken for markup by a browser that sniffs it.
constexpr std::array<char, 128> kAsciiEscapes = [] {
  std::array<char, 128> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t verbatim_from = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(verbatim_from, i - verbatim_from)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char escape = kAsciiEscapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      if (escape == 'u') {
        out.append("u00");
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xF]);
      } else {
        out.push_back(escape);
      }
      verbatim_from = ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      flush();
      out.append("\\ufffd");
      verbatim_from = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source, so they never go out raw.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      verbatim_from = i += 3;
      continue;
    }
    i += length;
  }
  flush();
  out.push_back('"');
}

void AppendSingleKeyObject(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('{');
  AppendString(out, key);
  out.push_back(':');
  AppendString(out, value);
  out.push_back('}');
}

}  // namespace tarnwick::json
