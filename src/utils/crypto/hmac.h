#pragma once

#include <string>
#include <string_view>

namespace tarnwick::crypto {

enum class HmacHash { kSha256, kSha384, kSha512 };

// The raw MAC of `data` under `key`.
[[nodiscard]] std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);

// Equal length and bytes, in time independent of where they differ.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::crypto
