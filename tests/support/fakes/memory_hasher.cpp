/*
 * Hashes by putting a fixed prefix before the password and checks by rebuilding that text and
 * comparing, so no state is kept between calls.
 */
#include "support/fakes/memory_hasher.h"

#include <string>

namespace tarnwick::test_fakes {
namespace {

class memoryHasher final : public crypto::PasswordHasher {
 public:
  Task<Result<std::string>> Hash(std::string password, std::string_view) const override {
    if (Status hashable = crypto::CheckHashable(password); !hashable) {
      co_return Fail(std::move(hashable).error());
    }
    co_return std::string(kFakeHashPrefix) + password;
  }
  Task<Result<bool>> Check(std::string hash, std::string password,
                           std::string_view) const override {
    // The prefix takes part in the comparison, so a stored "abc" does not match the password
    // "abc".
    co_return hash == std::string(kFakeHashPrefix) + password;
  }
};

}  // namespace

std::shared_ptr<crypto::PasswordHasher> NewMemoryPasswordHasher() {
  return std::make_shared<memoryHasher>();
}

}  // namespace tarnwick::test_fakes
