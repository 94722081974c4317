#pragma once

// A password hasher without bcrypt: real hashing costs tens of milliseconds per call on worker
// threads, which neither a table of requests nor a fuzzer wants.
#include <memory>
#include <string_view>

#include "utils/crypto/password_hasher.h"

namespace tarnwick::test_fakes {

// The "hash" of a password is kFakeHashPrefix followed by the password, and a password matches
// exactly that text. A password the real hasher refuses for itself (over 72 bytes, a zero byte)
// is refused with the same text; nothing is ever refused for a full queue.
inline constexpr std::string_view kFakeHashPrefix = "hashed:";
[[nodiscard]] std::shared_ptr<crypto::PasswordHasher> NewMemoryPasswordHasher();

}  // namespace tarnwick::test_fakes
