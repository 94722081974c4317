#pragma once

#include <string>
#include <string_view>

#include "json/kind.h"

// The texts of reading faults, which clients see word for word.

namespace tarnwick::json {

// A syntax fault: "invalid character " + QuoteByte(c) + " " + the place, e.g.
// "invalid character 'x' looking for beginning of value".
[[nodiscard]] std::string InvalidCharacterMessage(char c, std::string_view place);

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
