#pragma once

#include <string_view>

#include "base/error.h"

// Syntax checking. Both checks walk the whole value before anything is typed, so a syntax fault
// anywhere in it outranks a type fault that comes earlier. A syntax fault reads
// "invalid character " + QuoteByte(c) + " " + the place, e.g. "looking for beginning of value".

namespace tarnwick::json {

// Request bodies: only the first value counts, and what follows it is never looked at. Returns
// the value's text. Faults: "EOF" for a body of nothing but white space, "unexpected EOF" for one
// that ends inside the value, or a syntax fault.
[[nodiscard]] Result<std::string_view> CheckFirstValue(std::string_view body);

// Whole documents (the segments of a token): exactly one value, white space around it allowed.
// Returns the value's text. Faults: "unexpected end of JSON input" for an empty or truncated
// text, a syntax fault, and "invalid character 'x' after top-level value" for trailing content.
[[nodiscard]] Result<std::string_view> CheckWholeText(std::string_view text);

}  // namespace tarnwick::json
