#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::json {

// The JSON type of a value, under the name that fault descriptions use for it.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view KindName(Kind kind);

// Syntax checking. Both checks walk the whole value before anything is typed, so a syntax fault
// anywhere in it outranks a type fault that comes earlier. A syntax fault reads
// "invalid character " + QuoteByte(c) + " " + the place, e.g. "looking for beginning of value".

// Request bodies: only the first value counts, and what follows it is never looked at. Returns
// the value's text. Faults: "EOF" for a body of nothing but white space, "unexpected EOF" for one
// that ends inside the value, or a syntax fault.
[[nodiscard]] Result<std::string_view> CheckFirstValue(std::string_view body);

// Whole documents (the segments of a token): exactly one value, white space around it allowed.
// Returns the value's text. Faults: "unexpected end of JSON input" for an empty or truncated
// text, a syntax fault, and "invalid character 'x' after top-level value" for trailing content.
[[nodiscard]] Result<std::string_view> CheckWholeText(std::string_view text);

// A pull reader over one value that CheckFirstValue or CheckWholeText accepted. It trusts that
// check and never looks for syntax faults again, which keeps the typing pass a straight walk over
// the bytes. Each read consumes exactly one value; the caller asks Peek() first.
class Reader {
 public:
  explicit Reader(std::string_view checked_value) : text_(checked_value) {}

  // The kind of the next value.
  [[nodiscard]] Kind Peek();

  // Steps over the next value, whatever it holds, and returns its text.
  std::string_view Skip();

  [[nodiscard]] bool ReadBool();

  // The literal text of the next number.
  [[nodiscard]] std::string_view ReadNumber();

  // Replaces `out` by the next string: escapes decoded, surrogate pairs joined, a lone surrogate
  // and every byte that is not valid UTF-8 turned into U+FFFD.
  void ReadString(std::string& out);

  // The bytes between the quotes of the next string, escapes left as written.
  [[nodiscard]] std::string_view ReadRawString();

  // Objects: EnterObject(), then NextKey() until it returns nothing; after each key, read or skip
  // exactly one value. The key is decoded like ReadString() and stays valid until the next call.
  void EnterObject();
  [[nodiscard]] std::optional<std::string_view> NextKey();

  // Arrays: EnterArray(), then one value after each NextElement() that returns true.
  void EnterArray();
  [[nodiscard]] bool NextElement();

 private:
  [[nodiscard]] char At(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
  void SkipSpace();
  void SkipString();
  void DecodeString(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_buffer_;
};

// Finds the record name that `key` fills: an exact match first, otherwise a match that ignores
// case as EqualFoldName does. `names` must be ASCII.
[[nodiscard]] std::optional<std::size_t> FindName(std::string_view key,
                                                  std::span<const std::string_view> names);

// Whether `key` equals the ASCII `name` when ASCII letter case is ignored and the Kelvin sign
// (U+212A) is taken for "k" and the long s (U+017F) for "s".
[[nodiscard]] bool EqualFoldName(std::string_view key, std::string_view name);

// Whether `text` is a number as the JSON grammar writes one.
[[nodiscard]] bool IsValidNumber(std::string_view text);

// The double nearest to a JSON number. Fails with `parsing "1e400": value out of range` when the
// magnitude is beyond the double range; numbers too small for it read as zero or subnormals.
[[nodiscard]] Result<double> ParseNumber(std::string_view literal);

// The first number anywhere in a checked value whose magnitude is beyond the double range.
[[nodiscard]] std::optional<std::string_view> FindOutOfRangeNumber(std::string_view checked_value);

// Type faults, one line each:
// "json: cannot unmarshal number into field UserCredential.username of type string".
[[nodiscard]] std::string WrongTypeMessage(Kind found, std::string_view record,
                                           std::string_view key, std::string_view field_type);
// "json: cannot unmarshal array into a value of type UserCredential".
[[nodiscard]] std::string WrongTopLevelMessage(Kind found, std::string_view type);

// A byte in single quotes as syntax faults show it: '\'' and '"', printable ASCII as itself,
// control characters as escapes ('\n', '\x01'), a byte from 0x80 up as the character of that
// code point in UTF-8, or as '\u0080' when that character is not printable.
[[nodiscard]] std::string QuoteByte(unsigned char c);

// `text` in double quotes for a one-line message: quote and backslash escaped, control
// characters written as escapes.
[[nodiscard]] std::string QuoteText(std::string_view text);

}  // namespace tarnwick::json
