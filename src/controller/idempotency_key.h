#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

// The request header that makes a create safe to send again.
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

// The key of an Idempotency-Key value: a quoted string ("8e03978e-...", as structured fields
// spell it) or the bare text, 1 to 255 visible ASCII characters without quotes or backslashes.
// Nothing for any other value.
[[nodiscard]] std::optional<std::string_view> ReadIdempotencyKey(std::string_view value);

}  // namespace tarnwick
