#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web {

// The longest incoming X-Request-ID that is taken as it is.
inline constexpr std::size_t kMaxRequestIdLength = 64;

// Whether an incoming X-Request-ID can stand in the logs and on the answer as it is: 1 to
// kMaxRequestIdLength bytes of ASCII letters, digits and "-_.:+/=@", nothing that could break a
// header or a log line.
[[nodiscard]] bool UsableRequestId(std::string_view id) noexcept;

// Appends a new id, 32 lower-case hexadecimal digits (128 random bits). Each thread draws from a
// generator of its own, seeded once from OpenSSL's random source: no lock and no system call per
// id. The ids are unique in practice, not secret.
void AppendNewRequestId(std::string& out);

}  // namespace tarnwick::web
