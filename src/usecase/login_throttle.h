#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarnwick {

struct LoginThrottleOptions {
  bool enabled = true;
  // Failed password checks of one account from one client that are answered as usual
  // (TARNWICK_LOGIN_FREE_FAILURES); after them, each further try waits a lock out.
  std::uint32_t free_failures = 6;
  // The first lock (TARNWICK_LOGIN_LOCK); it doubles with each failure after it, up to
  // longest_lock (TARNWICK_LOGIN_LOCK_MAX).
  std::chrono::milliseconds first_lock{2000};
  std::chrono::milliseconds longest_lock{300'000};
  // Failures older than this are forgotten (TARNWICK_LOGIN_QUIET).
  std::chrono::milliseconds quiet{900'000};
  // The table's size in entries (TARNWICK_LOGIN_THROTTLE_ENTRIES), rounded up to a power of two.
  std::size_t entries = 65536;
};

// The defaults above, each replaced by its environment variable when it holds a valid value;
// TARNWICK_LOGIN_THROTTLE=off switches the throttle off.
[[nodiscard]] LoginThrottleOptions LoginThrottleOptionsFromEnvironment();

// Failed logins per (client, account). After free_failures failed password checks, the pair is
// locked for a while that doubles with each further failure; a success or a quiet period clears
// it. Another client, or another account, is never affected.
//
// The bookkeeping is a table of fixed size, allocated once: an attacker who cycles through names
// or addresses only replaces entries (the one of each small set whose last failure is oldest),
// it never grows the table. Admit, the step of every login, takes no lock and allocates nothing;
// failures and the clearing of an entry take a lock of one stripe of the table.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginThrottleOptions options,
                         std::function<Clock::time_point()> now = &Clock::now);

  // Zero when `client` may try `account` now; otherwise how long it has to wait. After the free
  // failures, only one try passes once a lock has run out: the others wait for its outcome.
  [[nodiscard]] std::chrono::milliseconds Admit(std::string_view client, std::string_view account);

  // The outcome of a password check that Admit let through.
  void Failed(std::string_view client, std::string_view account);
  void Succeeded(std::string_view client, std::string_view account);

 private:
  struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0: free
    std::atomic<std::uint32_t> failures{0};
    std::atomic<std::int64_t> last_failure_ms{0};
    std::atomic<std::int64_t> locked_until_ms{0};
  };
  static constexpr std::size_t kWays = 4;  // the entries one key may take
  static constexpr std::size_t kStripes = 64;

  [[nodiscard]] std::uint64_t Key(std::string_view client, std::string_view account) const;
  [[nodiscard]] std::size_t Bucket(std::uint64_t key) const;
  [[nodiscard]] Slot* Find(std::uint64_t key);
  [[nodiscard]] std::int64_t NowMs() const;
  [[nodiscard]] std::int64_t LockMs(std::uint32_t failures) const;

  const LoginThrottleOptions options_;
  const std::function<Clock::time_point()> now_;
  const std::uint64_t seed_;
  std::vector<Slot> slots_;  // buckets of kWays entries
  std::array<std::mutex, kStripes> stripes_;
};

[[nodiscard]] std::shared_ptr<LoginThrottle> NewLoginThrottle(LoginThrottleOptions options);

}  // namespace tarnwick
