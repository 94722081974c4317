/*
 * Decides whether an incoming request id can be kept and makes new ones. AppendNewRequestId draws
 * two 64-bit numbers from its thread's generator and writes each as 16 hexadecimal digits. The
 * generator's state belongs to one thread, so advancing it needs no lock.
 */
#include "web/request_id.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/hex.h"

namespace tarnwick::web {
namespace {

// xoshiro256**: fast, with a period far beyond any run; its seed is what makes the ids
// unpredictable between processes.
class IdGenerator {
 public:
  IdGenerator() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(state_.data()), sizeof state_) != 1) {
      // No random source: ids must still differ between threads and processes.
      state_[0] =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      state_[1] = std::hash<std::thread::id>{}(std::this_thread::get_id());
      state_[2] =
          static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      state_[3] = reinterpret_cast<std::uintptr_t>(this);
    }
    // An all-zero state would never change, since XOR, shifts and rotations of zeros give zeros,
    // and every id would then be the same.
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
  }

  std::uint64_t Next() noexcept {
    // The result is computed from the state before the steps below advance it.
    const std::uint64_t result = Rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = Rotate(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t Rotate(std::uint64_t x, int k) noexcept {
    // `k` must lie between 1 and 63: a shift by 64 is undefined. The callers use 7 and 45.
    return (x << k) | (x >> (64 - k));
  }
  std::array<std::uint64_t, 4> state_{};
};

void AppendHex64(std::string& out, std::uint64_t value) {
  // Goes from the highest byte to the lowest and keeps leading zeros, so the value 1 gives fifteen
  // zeros and a "1".
  for (int shift = 56; shift >= 0; shift -= 8) {
    AppendHexByte(out, static_cast<unsigned char>(value >> shift));
  }
}

}  // namespace

bool UsableRequestId(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("-_.:+/=@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void AppendNewRequestId(std::string& out) {
  thread_local IdGenerator generator;
  AppendHex64(out, generator.Next());
  AppendHex64(out, generator.Next());
}

}  // namespace tarnwick::web
