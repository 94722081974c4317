#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/task.h"
#include "utils/crypto/bcrypt.h"

namespace tarnwick::crypto {

// bcrypt hashing and checking on a small pool of worker threads, so that the tens of
// milliseconds each costs never block an io thread. The awaiting request resumes on its own io
// thread.
//
// The work is bounded: when too many hashes wait for a worker (by count, or by the age of the
// oldest), a new one is refused at once with an error of kind kOverloaded. When the request's
// cancellation signal (see task.h) is raised while its hash still waits, the hash is dropped and
// the call fails with kind kCancelled; a hash already being computed finishes.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // "$2a$10$" + 53 characters. Fails with "bcrypt: password length exceeds 72 bytes" beyond 72
  // bytes, "bcrypt: password contains a NUL byte" for a zero byte (the underlying library would
  // cut the password there), or with the random source's error text; those two are told before
  // the queue is asked, so a password refused for itself is refused even when the queue is full.
  //
  // `client` names who asks (an address; "" for nobody in particular): the queue is shared
  // fairly between clients (see runtime::WorkerPool). The text must outlive the call.
  [[nodiscard]] virtual Task<Result<std::string>> Hash(std::string password,
                                                       std::string_view client = {}) const = 0;

  // Whether `password` matches the stored bcrypt `hash` ($2$, $2a$, $2b$, $2x$, $2y$, cost 4..31).
  // Every version is computed with the standard algorithm. Only the first 72 bytes of `password`
  // count; a zero byte among them never matches (such a password cannot have been hashed here).
  // Fails only when refused or cancelled.
  [[nodiscard]] virtual Task<Result<bool>> Check(std::string hash, std::string password,
                                                 std::string_view client = {}) const = 0;
};

struct HasherOptions {
  unsigned threads = 1;
  // Hashes that may wait for a worker at once (TARNWICK_HASH_QUEUE_LIMIT).
  std::size_t queue_limit = 64;
  // A client's new hashes are refused while its oldest waiting one has waited longer than this
  // (TARNWICK_HASH_QUEUE_WAIT_MS).
  std::chrono::milliseconds queue_wait{3000};
  // The workers' nice levels, the last one for the rest (TARNWICK_HASH_NICE, e.g. "0,19").
  std::vector<int> nice;
  // Hashes that one client may have waiting at once (TARNWICK_HASH_CLIENT_LIMIT).
  std::size_t client_limit = 32;
};

// One worker per core, a queue of 64 hashes and 3 s, 32 of them for one client, workers at nice
// 5; each replaced by its environment variable when that holds a valid value:
// TARNWICK_HASH_THREADS, TARNWICK_HASH_QUEUE_LIMIT, TARNWICK_HASH_CLIENT_LIMIT and
// TARNWICK_HASH_QUEUE_WAIT_MS positive whole numbers,
// TARNWICK_HASH_NICE a comma-separated list of levels from -20 to 19.
[[nodiscard]] HasherOptions HasherOptionsFromEnvironment();

// What the workers compute: bcrypt, unless a test puts counting or waiting forms in its place.
struct PasswordAlgorithm {
  std::function<Result<std::string>(std::string_view password)> hash = HashPasswordNow;
  std::function<bool(std::string_view hash, std::string_view password)> check = CheckPasswordNow;
};

// A hasher with workers of its own, named "bcrypt-worker".
[[nodiscard]] std::shared_ptr<PasswordHasher> NewPasswordHasher(const HasherOptions& options,
                                                                PasswordAlgorithm algorithm = {});

// The process-wide hasher, built from the environment on first use (at start-up).
[[nodiscard]] std::shared_ptr<PasswordHasher> DefaultPasswordHasher();

}  // namespace tarnwick::crypto
