#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick {

// HMAC-SHA-256 takes keys of any length, but a key shorter than the hash (32 bytes) can be found
// by guessing against any token the service hands out.
inline constexpr std::size_t kShortestSafeKeyBytes = 32;

// Whether `key` is a text that this project's own files and documents have shown as an example
// key: whoever can read them can sign tokens with it.
[[nodiscard]] bool IsExampleKey(std::string_view key);

// The keys of TARNWICK_JWT_PREVIOUS_KEYS, separated by commas, in their order. An empty item is
// a bad setting (see base/setting.h) and is left out.
[[nodiscard]] std::vector<std::string> PreviousKeysFromEnvironment();

// Refuses a configuration whose signing key, or one of whose previous keys, is an example key:
// the failure's text names the setting. Recorded as a bad setting as well.
[[nodiscard]] Status CheckSigningKeys(const TokenConfig& token);

// One warning text for each key (current or previous) shorter than kShortestSafeKeyBytes.
[[nodiscard]] std::vector<std::string> ShortKeyWarnings(const TokenConfig& token);

}  // namespace tarnwick
