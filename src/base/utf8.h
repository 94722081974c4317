#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The UTF-8 form of U+FFFD, which stands in for every byte that is not valid UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at text[pos], or 0 when the
// bytes there are not one: a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF or a sequence cut short. Only one byte is then consumed, so every invalid byte
// becomes one replacement character of its own.
[[nodiscard]] inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xC2 || lead >= 0xF5) return 0;
  if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF
  } else {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  }
  if (text.size() - pos < length) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

// Decodes the sequence that starts at text[pos] (pos < text.size()): returns its length and sets
// `rune` to its code point, or returns 0, leaving `rune` alone, when the bytes there are not valid
// UTF-8 (the same rules as Utf8SequenceLength).
[[nodiscard]] inline std::size_t DecodeUtf8(std::string_view text, std::size_t pos,
                                            char32_t& rune) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    rune = lead;
    return 1;
  }
  const std::size_t length = Utf8SequenceLength(text, pos);
  if (length == 0) return 0;
  char32_t value = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = value << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
  }
  rune = value;
  return length;
}

// Appends the UTF-8 form of `code_point`, which must be a scalar value (no surrogate).
inline void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace tarnwick
