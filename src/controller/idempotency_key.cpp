/*
 * Strips one pair of surrounding quotes and checks what is left; the result is a view into the
 * caller's buffer and must not outlive it.
 */
#include "controller/idempotency_key.h"

#include <algorithm>

namespace tarnwick {

std::optional<std::string_view> ReadIdempotencyKey(std::string_view value) {
  constexpr std::size_t kLongestKey = 255;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  // Measured after the quotes are gone, so a quoted value may be 257 bytes long, while `""` is
  // refused as empty.
  if (value.empty() || value.size() > kLongestKey) return std::nullopt;
  // Bytes from 0x80 up fail whether char is signed (below ' ') or unsigned (above 0x7F).
  const bool plain = std::ranges::all_of(
      value, [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; });
  if (!plain) return std::nullopt;
  return value;
}

}  // namespace tarnwick
