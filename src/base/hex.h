#pragma once

#include <string>

#include "base/ascii.h"

namespace tarnwick {

[[nodiscard]] constexpr bool IsHexDigit(char c) noexcept {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit; `c` must be one.
[[nodiscard]] constexpr unsigned HexDigitValue(char c) noexcept {
  return IsDigit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Two hex digits for one byte, lower case unless `digits` says otherwise.
inline void AppendHexByte(std::string& out, unsigned char byte,
                          const char (&digits)[17] = kLowerHexDigits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

// "\x" and two hex digits: how quoted texts in logs and error messages show a byte that is not
// valid UTF-8.
inline void AppendEscapedByte(std::string& out, unsigned char byte) {
  out.append("\\x");
  AppendHexByte(out, byte);
}

}  // namespace tarnwick
