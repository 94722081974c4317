/*
 * Reads JSON numbers in two layers: a grammar scan that finds where a literal ends, and a
 * conversion to double through std::from_chars. The search for numbers beyond the double range
 * joins them, cutting literals out with the scan and passing them to the conversion. When
 * from_chars reports a range error, an estimate of the decimal magnitude decides between a fault
 * and zero.
 */
#include "json/number.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/ascii.h"
#include "json/fault_text.h"
#include "json/lexical.h"

namespace tarnwick::json {
namespace {

constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterDecimalPoint = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";

// For a literal that from_chars found out of range: whether it is too large rather than too
// small, judged by the decimal exponent of its first significant digit.
bool IsTooLarge(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool seen_significant = false;
  std::int64_t integer_digits = 0;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) {
    if (literal[i] != '0') seen_significant = true;
    if (seen_significant) ++integer_digits;
  }
  if (seen_significant) {
    // "250" has three integer digits and so magnitude 2; below, "0.0004" has three zeros after the
    // point and so magnitude -4.
    magnitude = integer_digits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    std::int64_t leading_zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) ++leading_zeros;
    magnitude = -leading_zeros - 1;
  }
  const std::size_t e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = j < literal.size() && literal[j] == '-';
    if (j < literal.size() && (literal[j] == '-' || literal[j] == '+')) ++j;
    std::int64_t exponent = 0;
    for (; j < literal.size() && IsDigit(literal[j]); ++j) {
      // Digits past the cap are read but not added, so a very long exponent stays below 10^10 and
      // cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[j] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  // The sign is enough, because from_chars has already put the literal outside the range: "1e400"
  // gives 400, "0.1e-400" gives -401.
  return magnitude >= 0;
}

}  // namespace

NumberScan ScanNumber(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  const auto at_digit = [&] { return pos < text.size() && IsDigit(text[pos]); };
  const auto skip_digits = [&] {
    while (at_digit()) ++pos;
  };
  const auto fault = [&](std::string_view place) { return NumberScan{.end = pos, .fault = place}; };

  if (pos < text.size() && text[pos] == '-') ++pos;
  if (!at_digit()) return fault(kInNumber);
  if (text[pos] == '0') {
    ++pos;
  } else {
    skip_digits();
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!at_digit()) return fault(kAfterDecimalPoint);
    skip_digits();
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!at_digit()) return fault(kInExponent);
    skip_digits();
  }
  return NumberScan{.end = pos, .fault = {}};
}

bool IsValidNumber(std::string_view text) {
  const NumberScan scan = ScanNumber(text, 0);
  // The end must be compared too: "01" scans without a fault but stops at 1 of 2.
  return scan.fault.empty() && scan.end == text.size();
}

Result<double> ParseNumber(std::string_view literal) {
  double value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error == std::errc() && end == literal.data() + literal.size()) return value;
  if (error == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range; a number too small to represent is no fault and
    // reads as zero.
    if (!IsTooLarge(literal)) return literal.starts_with('-') ? -0.0 : 0.0;
    return Fail("parsing " + QuoteText(literal) + ": value out of range");
  }
  return Fail("parsing " + QuoteText(literal) + ": invalid syntax");
}

std::optional<std::string_view> FindOutOfRangeNumber(std::string_view checked_value) {
  std::size_t i = 0;
  while (i < checked_value.size()) {
    const char c = checked_value[i];
    if (c == '"') {
      // Digits inside strings are not numbers, so strings are stepped over whole.
      i = EndOfString(checked_value, i);
    } else if (c == '-' || IsDigit(c)) {
      const std::size_t start = i;
      // The scan moves past at least the "-" or digit seen here, so the loop makes progress.
      i = ScanNumber(checked_value, i).end;
      const std::string_view literal = checked_value.substr(start, i - start);
      if (!ParseNumber(literal)) return literal;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::json
