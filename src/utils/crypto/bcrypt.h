#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::crypto {

// bcrypt computed at once on the calling thread (tens of milliseconds of CPU each): for the
// command-line tool, for tests, and for the workers of PasswordHasher (password_hasher.h), which
// keep it off the io threads.

// "$2a$10$" + 53 characters, over a fresh salt from the system's random source. Fails with the
// refusals of CheckHashable or with the random source's error text.
[[nodiscard]] Result<std::string> HashPasswordNow(std::string_view password);

// Whether `password` matches the `stored` bcrypt hash ($2$, $2a$, $2b$, $2x$, $2y$, cost 4..31).
// Every version is computed with the standard algorithm. Only the first 72 bytes of `password`
// count; a zero byte among them never matches.
[[nodiscard]] bool CheckPasswordNow(std::string_view stored, std::string_view password);

// The refusals of HashPasswordNow that depend on the password alone: "bcrypt: password length
// exceeds 72 bytes", "bcrypt: password contains a NUL byte".
[[nodiscard]] Status CheckHashable(std::string_view password);

}  // namespace tarnwick::crypto
