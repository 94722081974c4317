/*
 * Moves password hashing and checking from the awaiting coroutine to a worker pool, and reads the
 * pool's settings from the environment. Hash and Check fetch the caller's cancellation signal,
 * then queue a job that calls the configured algorithm, and resume with its result. Hash tests the
 * password before queueing, so the queue never holds one that is bound to be refused. The
 * process-wide hasher joins both halves: its first use reads the settings and builds the pool.
 */
#include "utils/crypto/password_hasher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "base/cpus.h"
#include "base/setting.h"
#include "runtime/worker_pool.h"

namespace tarnwick::crypto {
namespace {

// A few threads of the hasher's own. One bcrypt at cost 10 is tens of milliseconds of CPU; run on
// an io thread it would stall every connection of that thread, so a flood of logins would slow
// all requests instead of only the logins, which wait here in line.
class BcryptHasher final : public PasswordHasher {
 public:
  BcryptHasher(const HasherOptions& options, PasswordAlgorithm algorithm)
      : algorithm_(std::move(algorithm)),
        pool_(runtime::WorkerPoolOptions{.threads = options.threads,
                                         .queue_limit = options.queue_limit,
                                         .queue_wait = options.queue_wait,
                                         .nice = options.nice,
                                         .client_limit = options.client_limit,
                                         .thread_name = "bcrypt-worker"}) {}

  Task<Result<std::string>> Hash(std::string password, std::string_view client) const override {
    if (auto hashable = CheckHashable(password); !hashable) {
      co_return Fail(std::move(hashable).error());
    }
    CancellationSignal* signal = co_await CurrentCancellation();
    // The job refers to the password in this coroutine's frame, which stays in place while the
    // await is pending.
    auto hash = co_await runtime::OnWorkers<Result<std::string>>(
        pool_, [this, &password] { return algorithm_.hash(password); }, signal, client);
    if (!hash) co_return Fail(std::move(hash).error());
    co_return std::move(*hash);
  }

  Task<Result<bool>> Check(std::string hash, std::string password,
                           std::string_view client) const override {
    // Unlike Hash, nothing is refused up front: a password with an early zero byte still takes its
    // turn and is answered false by the default algorithm.
    CancellationSignal* signal = co_await CurrentCancellation();
    co_return co_await runtime::OnWorkers<bool>(
        pool_, [this, &hash, &password] { return algorithm_.check(hash, password); }, signal,
        client);
  }

 private:
  const PasswordAlgorithm algorithm_;
  // Mutable because the const methods queue jobs on it. Declared after algorithm_, so it is
  // destroyed first, while the functions its jobs call still exist.
  mutable runtime::WorkerPool pool_;
};

// "19" or "0,19"; anything else leaves `out` alone and is a bad setting.
void ReadNiceLevels(const char* name, std::vector<int>& out) {
  auto text = SettingText(name);
  if (!text || text->empty()) return;
  // Collected apart, so that a bad item late in the list leaves the earlier levels unused as well.
  std::vector<int> levels;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // For the last item comma is npos, and substr then takes all that is left.
    const std::string_view item = rest.substr(0, comma);
    int level = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), level);
    // The whole item has to be a number: "5x" stops early, and the empty item after the comma in
    // "0," does not parse.
    if (error != std::errc() || end != item.data() + item.size() || level < -20 || level > 19) {
      ReportBadSetting(name, *text, "a comma-separated list of nice levels from -20 to 19");
      return;
    }
    levels.push_back(level);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out = std::move(levels);
}

}  // namespace

HasherOptions HasherOptionsFromEnvironment() {
  // How nice 5 and the queue's bounds were chosen: docs/performance.md, "The hashing defaults".
  HasherOptions options{.threads = UsableCpus(),
                        .queue_limit = 64,
                        .queue_wait = std::chrono::milliseconds(3000),
                        .nice = {5},
                        .client_limit = 32};
  options.threads = PositiveSetting<unsigned>("TARNWICK_HASH_THREADS").value_or(options.threads);
  options.queue_limit =
      PositiveSetting<std::size_t>("TARNWICK_HASH_QUEUE_LIMIT").value_or(options.queue_limit);
  options.client_limit =
      PositiveSetting<std::size_t>("TARNWICK_HASH_CLIENT_LIMIT").value_or(options.client_limit);
  if (auto wait_ms = PositiveSetting<std::int64_t>("TARNWICK_HASH_QUEUE_WAIT_MS")) {
    options.queue_wait = std::chrono::milliseconds(*wait_ms);
  }
  ReadNiceLevels("TARNWICK_HASH_NICE", options.nice);
  return options;
}

std::shared_ptr<PasswordHasher> NewPasswordHasher(const HasherOptions& options,
                                                  PasswordAlgorithm algorithm) {
  return std::make_shared<BcryptHasher>(options, std::move(algorithm));
}

std::shared_ptr<PasswordHasher> DefaultPasswordHasher() {
  // Initialised once even when several threads arrive together; later changes to the environment
  // have no effect on it.
  static const std::shared_ptr<PasswordHasher> hasher =
      NewPasswordHasher(HasherOptionsFromEnvironment());
  return hasher;
}

}  // namespace tarnwick::crypto
