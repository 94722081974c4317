#pragma once

// ASCII character tests the JSON code shares. Standalone: no locale, no other header of ours.

namespace tarnwick::json {

[[nodiscard]] constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit; `c` must be one.
[[nodiscard]] constexpr unsigned HexDigitValue(char c) {
  return IsDigit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Digits for writing bytes in hexadecimal, as every escape here writes them.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

[[nodiscard]] constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

}  // namespace tarnwick::json
