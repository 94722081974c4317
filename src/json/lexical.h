#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/hex.h"

// The small lexical pieces of JSON that the syntax check, the pull reader and the number range
// check all need: white space, the byte classes inside a string, and stepping over a string.

namespace tarnwick::json {

// The white space JSON allows between tokens. Every byte above the blank is settled by one
// comparison, which is what nearly every byte of a compact body meets.
[[nodiscard]] constexpr bool IsSpace(char c) {
  constexpr std::uint64_t kSpaces = 1ULL << ' ' | 1ULL << '\t' | 1ULL << '\n' | 1ULL << '\r';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (kSpaces >> byte & 1) != 0;
}

// The first place at or after `pos` that holds no white space, at most text.size().
[[nodiscard]] inline std::size_t PastSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Byte classes inside a string: plain ASCII, the bytes that end a run (quote, backslash and the
// control characters, which are faults), and the start or middle of a UTF-8 sequence.
enum StringByte : unsigned char { kPlainByte, kStopByte, kNonAsciiByte };

inline constexpr std::array<StringByte, 256> kStringBytes = [] {
  std::array<StringByte, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = kStopByte;
  table['"'] = kStopByte;
  table['\\'] = kStopByte;
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = kNonAsciiByte;
  return table;
}();

[[nodiscard]] inline StringByte ClassOfStringByte(char c) {
  return kStringBytes[static_cast<unsigned char>(c)];
}

// Just past the closing quote of the string whose opening quote is at text[pos], in a text that
// passed the syntax check; escapes are stepped over, not decoded. Never beyond text.size().
[[nodiscard]] inline std::size_t EndOfString(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') return pos + 1;
    pos += c == '\\' ? 2 : 1;
  }
  return text.size();
}

// The value of the four hexadecimal digits of a \u escape that start at text[pos]; digits cut
// off by the end of the text are left out.
[[nodiscard]] inline char32_t Hex4(std::string_view text, std::size_t pos) {
  char32_t value = 0;
  for (std::size_t i = pos; i < pos + 4 && i < text.size(); ++i) {
    value = value << 4 | HexDigitValue(text[i]);
  }
  return value;
}

}  // namespace tarnwick::json
