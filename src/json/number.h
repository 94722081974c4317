#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tarnwick::json {

// How the number that starts at a given place of a text ends: the one reading of the number
// grammar, shared by the syntax check, the pull reader and the checks below. At least one digit
// must follow "-", "." and the exponent's "e" (and its sign); a leading zero ends the integer
// part, so "01" is the number 0 followed by a stray "1".
struct NumberScan {
  // Just past the number; on a fault, the offending byte, or text.size() when the text ends
  // where a digit was required.
  std::size_t end = 0;
  // Empty for a whole number; otherwise the place a syntax fault names: "in numeric literal",
  // "after decimal point in numeric literal" or "in exponent of numeric literal".
  std::string_view fault;
};

// Scans the number that starts at text[start]. A byte there other than "-" or a digit is a fault
// "in numeric literal" at `start`.
[[nodiscard]] NumberScan ScanNumber(std::string_view text, std::size_t start);

// Whether `text` is a number as the JSON grammar writes one, and nothing else.
[[nodiscard]] bool IsValidNumber(std::string_view text);

// The double nearest to a JSON number. Fails with `parsing "1e400": value out of range` when the
// magnitude is beyond the double range; numbers too small for it read as zero or subnormals.
[[nodiscard]] Result<double> ParseNumber(std::string_view literal);

// The first number anywhere in a checked value whose magnitude is beyond the double range.
[[nodiscard]] std::optional<std::string_view> FindOutOfRangeNumber(std::string_view checked_value);

}  // namespace tarnwick::json
