#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::crypto {

// RFC 4648 section 5 alphabet, no padding.
[[nodiscard]] std::string Base64UrlEncode(std::string_view bytes);

// Skips CR and LF; leftover bits need not be zero; "=" is not accepted. On a fault the message is
// "illegal base64 data at input byte N", N the zero-based position of the offending character.
[[nodiscard]] Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tarnwick::crypto
