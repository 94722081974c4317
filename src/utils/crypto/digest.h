#pragma once

#include <string>
#include <string_view>

namespace tarnwick::crypto {

// The SHA-256 digest of `data` as 64 lower-case hex digits; empty only if the crypto library
// fails, which a digest of memory never does.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

}  // namespace tarnwick::crypto
