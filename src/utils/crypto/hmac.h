#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::crypto {

enum class HmacHash { kSha256, kSha384, kSha512 };

// A key made ready for one hash function. Fetching the algorithm and running the key schedule
// happen once, here; each Sign only copies the prepared state. Safe to share between threads,
// since Sign works on its own copy.
class HmacKey {
 public:
  // Fails only when the crypto library cannot provide the algorithm or the memory.
  [[nodiscard]] static Result<HmacKey> New(HmacHash hash, std::string_view key);

  // The raw MAC of `data`: 32, 48 or 64 bytes.
  [[nodiscard]] Result<std::string> Sign(std::string_view data) const;

 private:
  struct ContextDeleter {
    void operator()(EVP_MAC_CTX* context) const noexcept;
  };
  explicit HmacKey(std::unique_ptr<EVP_MAC_CTX, ContextDeleter> prepared)
      : prepared_(std::move(prepared)) {}

  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> prepared_;
};

// The raw MAC of `data` under `key`, for one-off use; empty only if the crypto library fails,
// which no MAC ever is.
[[nodiscard]] std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);

// Equal length and bytes, in time independent of where they differ.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::crypto
