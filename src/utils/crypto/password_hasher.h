#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/task.h"

namespace tarnwick::crypto {

// bcrypt hashing and checking on a small pool of worker threads, so that the tens of
// milliseconds each costs never block an io thread. The awaiting request resumes on its own io
// thread.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // "$2a$10$" + 53 characters. Fails with "bcrypt: password length exceeds 72 bytes" beyond 72
  // bytes, "bcrypt: password contains a NUL byte" for a zero byte (the underlying library would
  // cut the password there), or with the random source's error text.
  [[nodiscard]] virtual Task<Result<std::string>> Hash(std::string password) const = 0;

  // Whether `password` matches the stored bcrypt `hash` ($2$, $2a$, $2b$, $2x$, $2y$, cost 4..31).
  // Every version is computed with the standard algorithm. Only the first 72 bytes of `password`
  // count; a zero byte among them never matches (such a password cannot have been hashed here).
  [[nodiscard]] virtual Task<bool> Check(std::string hash, std::string password) const = 0;
};

// The process-wide hasher, with one worker thread per core, started on first use.
[[nodiscard]] std::shared_ptr<PasswordHasher> DefaultPasswordHasher();

// Synchronous forms, for the command-line tool and for tests.
[[nodiscard]] Result<std::string> HashPasswordNow(std::string_view password);
[[nodiscard]] bool CheckPasswordNow(std::string_view hash, std::string_view password);

}  // namespace tarnwick::crypto
