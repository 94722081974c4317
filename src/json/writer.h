#pragma once

#include <string>
#include <string_view>

namespace tarnwick::json {

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other control
// characters as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 bytes as \ufffd; everything else verbatim.
void AppendString(std::string& out, std::string_view text);

// {"key":"value"}
void AppendSingleKeyObject(std::string& out, std::string_view key, std::string_view value);

}  // namespace tarnwick::json
