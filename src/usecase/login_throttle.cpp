/*
 * Counts failed password checks for each client and account pair in a fixed hash table, and turns
 * the count into a waiting time. A caller asks Admit first, runs the check only on a zero answer,
 * then reports the outcome through Failed or Succeeded. All three reduce the pair to one 64-bit
 * key, which picks a bucket of four slots. Admit works on the slots through atomics alone, while
 * Failed and Succeeded change them under the mutex of the bucket's stripe. Only the key is stored,
 * so pairs whose keys are equal would share one count.
 */
#include "usecase/login_throttle.h"

#include <algorithm>
#include <bit>
#include <random>

#include "base/setting.h"

namespace tarnwick {
namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ULL;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebULL;
  value ^= value >> 31;
  return value;
}

// A secret seed per process, so that nobody can choose names whose keys meet another client's.
std::uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::uint64_t HashBytes(std::uint64_t state, std::string_view bytes) {
  for (const char byte : bytes) {
    // Without the cast a byte such as 0xff could be sign-extended and flip the upper 56 bits of
    // the state too.
    state = Mix(state ^ static_cast<unsigned char>(byte));
  }
  // The length closes each part, so client "ab" with account "c" and client "a" with account "bc"
  // take different paths.
  return Mix(state ^ bytes.size());
}

}  // namespace

LoginThrottleOptions LoginThrottleOptionsFromEnvironment() {
  LoginThrottleOptions options;
  options.enabled = !SwitchedOff("TARNWICK_LOGIN_THROTTLE");
  options.free_failures = PositiveSetting<std::uint32_t>("TARNWICK_LOGIN_FREE_FAILURES")
                              .value_or(options.free_failures);
  options.first_lock = SecondsSetting("TARNWICK_LOGIN_LOCK").value_or(options.first_lock);
  options.longest_lock = SecondsSetting("TARNWICK_LOGIN_LOCK_MAX").value_or(options.longest_lock);
  options.quiet = SecondsSetting("TARNWICK_LOGIN_QUIET").value_or(options.quiet);
  options.entries =
      PositiveSetting<std::size_t>("TARNWICK_LOGIN_THROTTLE_ENTRIES").value_or(options.entries);
  return options;
}

// The slot count is a power of two and at least one full bucket, as Bucket's mask needs: 5 entries
// become 8 slots in 2 buckets.
LoginThrottle::LoginThrottle(LoginThrottleOptions options, std::function<Clock::time_point()> now)
    : options_(options),
      now_(std::move(now)),
      seed_(RandomSeed()),
      slots_(std::bit_ceil(std::max(options.entries, kWays))) {}

std::uint64_t LoginThrottle::Key(std::string_view client, std::string_view account) const {
  const std::uint64_t key = HashBytes(HashBytes(seed_, client), account);
  // Zero marks a free slot, so a pair that hashes to zero takes key 1 instead.
  return key == 0 ? 1 : key;
}

std::size_t LoginThrottle::Bucket(std::uint64_t key) const {
  // With 65536 slots there are 16384 buckets, and the mask 16383 keeps the low 14 bits of the key.
  return static_cast<std::size_t>(key) & (slots_.size() / kWays - 1);
}

LoginThrottle::Slot* LoginThrottle::Find(std::uint64_t key) {
  Slot* bucket = &slots_[Bucket(key) * kWays];
  for (std::size_t way = 0; way < kWays; ++way) {
    // The acquire pairs with the release in Failed: whoever sees the key also sees the fields
    // written before it.
    if (bucket[way].key.load(std::memory_order_acquire) == key) return &bucket[way];
  }
  return nullptr;
}

std::int64_t LoginThrottle::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

// With 6 free failures and a first lock of 2000 ms, the 6th failure locks for 2000 ms, the 7th for
// 4000 and the 13th for 256000; the 14th would give 512000 and is cut to 300000.
std::int64_t LoginThrottle::LockMs(std::uint32_t failures) const {
  // failures >= free_failures here; the first lock comes with the last free failure.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - options_.free_failures, 40);
  // Computed in double because a long first lock times 2^40 could overflow 64-bit integers before
  // the cap applies.
  const double lock = static_cast<double>(options_.first_lock.count()) *
                      static_cast<double>(std::uint64_t{1} << doublings);
  return static_cast<std::int64_t>(
      std::min(lock, static_cast<double>(options_.longest_lock.count())));
}

std::chrono::milliseconds LoginThrottle::Admit(std::string_view client, std::string_view account) {
  using std::chrono::milliseconds;
  if (!options_.enabled) return milliseconds(0);
  Slot* slot = Find(Key(client, account));
  if (slot == nullptr) return milliseconds(0);
  const std::int64_t now = NowMs();
  if (now - slot->last_failure_ms.load(std::memory_order_relaxed) > options_.quiet.count()) {
    return milliseconds(0);  // forgotten; the next failure starts afresh
  }
  std::int64_t locked_until = slot->locked_until_ms.load(std::memory_order_relaxed);
  if (now < locked_until) return milliseconds(locked_until - now);
  if (slot->failures.load(std::memory_order_relaxed) < options_.free_failures) {
    return milliseconds(0);
  }
  // A lock has run out: one try goes ahead, and holds the lock on until its outcome sets the
  // next one (a failure) or clears it (a success).
  const std::int64_t held = now + std::max<std::int64_t>(options_.first_lock.count(), 1);
  // Of several tries that read the same expired lock, one swap succeeds. A loser finds the newer
  // value in locked_until. If the admitted try never reports back, the hold runs out by itself and
  // another try may pass.
  if (slot->locked_until_ms.compare_exchange_strong(locked_until, held,
                                                    std::memory_order_relaxed)) {
    return milliseconds(0);
  }
  // At least 1, since zero would tell the loser to go ahead.
  return milliseconds(std::max<std::int64_t>(locked_until - now, 1));
}

void LoginThrottle::Failed(std::string_view client, std::string_view account) {
  if (!options_.enabled) return;
  const std::uint64_t key = Key(client, account);
  const std::int64_t now = NowMs();
  // The stripe follows from the bucket, so writers of one bucket share a mutex; buckets 0 and 64
  // share one as well.
  const std::scoped_lock lock(stripes_[Bucket(key) % kStripes]);
  // Searched under the lock, or two first failures of one pair could each claim a slot.
  Slot* slot = Find(key);
  if (slot == nullptr) {
    // A free entry, or else the one whose last failure is oldest.
    Slot* bucket = &slots_[Bucket(key) * kWays];
    slot = bucket;
    for (std::size_t way = 0; way < kWays; ++way) {
      Slot& candidate = bucket[way];
      if (candidate.key.load(std::memory_order_relaxed) == 0) {
        slot = &candidate;
        break;
      }
      if (candidate.last_failure_ms.load(std::memory_order_relaxed) <
          slot->last_failure_ms.load(std::memory_order_relaxed)) {
        slot = &candidate;
      }
    }
    slot->key.store(0, std::memory_order_release);  // unseen while it changes hands
    slot->failures.store(0, std::memory_order_relaxed);
    slot->locked_until_ms.store(0, std::memory_order_relaxed);
    slot->last_failure_ms.store(now, std::memory_order_relaxed);
    // Published last, once the fields belong to the new pair.
    slot->key.store(key, std::memory_order_release);
  }
  std::uint32_t failures = slot->failures.load(std::memory_order_relaxed);
  if (now - slot->last_failure_ms.load(std::memory_order_relaxed) > options_.quiet.count()) {
    failures = 0;
    slot->locked_until_ms.store(0, std::memory_order_relaxed);
  }
  // Stays at the maximum, as wrapping to zero would bring the free failures back.
  failures = failures == UINT32_MAX ? failures : failures + 1;
  slot->failures.store(failures, std::memory_order_relaxed);
  slot->last_failure_ms.store(now, std::memory_order_relaxed);
  if (failures >= options_.free_failures) {
    // Replaces the hold that Admit placed when it let this try through.
    slot->locked_until_ms.store(now + LockMs(failures), std::memory_order_relaxed);
  }
}

void LoginThrottle::Succeeded(std::string_view client, std::string_view account) {
  if (!options_.enabled) return;
  const std::uint64_t key = Key(client, account);
  if (Find(key) == nullptr) return;  // the usual case: nothing to clear, no lock taken
  const std::scoped_lock lock(stripes_[Bucket(key) % kStripes]);
  // Searched again, because another pair may have taken the slot before the lock was held.
  if (Slot* slot = Find(key)) {
    slot->key.store(0, std::memory_order_release);
    slot->failures.store(0, std::memory_order_relaxed);
    slot->locked_until_ms.store(0, std::memory_order_relaxed);
    slot->last_failure_ms.store(0, std::memory_order_relaxed);
  }
}

std::shared_ptr<LoginThrottle> NewLoginThrottle(LoginThrottleOptions options) {
  return std::make_shared<LoginThrottle>(options);
}

}  // namespace tarnwick
