/*
 * Checks where password hashing runs, what it refuses and how its options are read. Without an
 * executor the hasher works inline; awaited on an io thread, it works elsewhere and resumes the
 * coroutine on that thread. For the full queue, bcrypt gives way to a function held at a gate, so
 * the test decides how long the one worker stays busy. The last test changes process-wide
 * environment variables and has to clear them for tests that run after it.
 */
#include "utils/crypto/password_hasher.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/setting.h"
#include "runtime/executor.h"
#include "runtime/io_runtime.h"
#include "support/gate.h"

namespace tarnwick::crypto {
namespace {

TEST(PasswordHasher, RunsInlineWithoutAnExecutor) {
  auto hasher = DefaultPasswordHasher();
  auto hash = RunSync(hasher->Hash("secret"));
  ASSERT_TRUE(hash.has_value()) << hash.error().message;
  EXPECT_TRUE(hash->starts_with("$2a$10$"));
  EXPECT_EQ(RunSync(hasher->Check(*hash, "secret")), true);
  EXPECT_EQ(RunSync(hasher->Check(*hash, "Secret")), false);

  // One byte over the limit is an error, not a hash of the first 72 bytes; otherwise long
  // passwords with the same start would match each other.
  auto refused = RunSync(hasher->Hash(std::string(73, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bcrypt: password length exceeds 72 bytes");
}

// What the coroutine saw, handed back so that the test thread can assert on it. With these
// defaults, an early return after a failed hash fails the test.
struct Observed {
  std::thread::id started_on;
  std::thread::id resumed_after_hash_on;
  std::thread::id resumed_after_check_on;
  Executor* executor_after = nullptr;
  bool loop_ran_while_hashing = false;
  bool matched = false;
  bool mismatched = false;
};

// Needs an io thread, as it posts to CurrentExecutor(). Each id is taken right after a co_await,
// so it names the thread that resumed the coroutine, not the one that hashed.
Task<Observed> HashAndCheck(std::shared_ptr<PasswordHasher> hasher) {
  Observed seen;
  seen.started_on = std::this_thread::get_id();
  // Queued on this io thread before the hash starts. If the hash ran here, this would only run
  // after the coroutine finished; it runs in between exactly when the loop stays free.
  bool loop_ran = false;
  CurrentExecutor()->Post([&loop_ran] { loop_ran = true; });

  auto hash = co_await hasher->Hash("secret");
  seen.resumed_after_hash_on = std::this_thread::get_id();
  seen.loop_ran_while_hashing = loop_ran;
  if (!hash) co_return seen;

  seen.matched = co_await hasher->Check(*hash, "secret") == true;
  seen.resumed_after_check_on = std::this_thread::get_id();
  seen.mismatched = co_await hasher->Check(*hash, "other") == false;
  seen.executor_after = CurrentExecutor();
  co_return seen;
}

TEST(PasswordHasher, WorksOffTheIoThreadAndResumesOnIt) {
  runtime::IoThread io;
  io.Start();
  const Observed seen = io.RunBlocking(HashAndCheck(DefaultPasswordHasher()));

  // Shows that the coroutine began on the io thread; without this, the equalities below would also
  // hold if everything ran on the test thread.
  EXPECT_NE(seen.started_on, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_after_hash_on, seen.started_on);
  EXPECT_EQ(seen.resumed_after_check_on, seen.started_on);
  EXPECT_EQ(seen.executor_after, &io);
  EXPECT_TRUE(seen.loop_ran_while_hashing);
  EXPECT_TRUE(seen.matched);
  EXPECT_TRUE(seen.mismatched);
}

// A full queue refuses work, but a password that could never be hashed is refused for itself
// first, as it is when the queue has room.
TEST(PasswordHasher, RefusesABadPasswordForItselfEvenWhenTheQueueIsFull) {
  runtime::IoThread io;
  io.Start();
  test::Gate gate;
  auto hasher = NewPasswordHasher(
      HasherOptions{.threads = 1,
                    .queue_limit = 1,
                    .queue_wait = std::chrono::hours(1),
                    .nice = {},
                    .client_limit = 1},
      PasswordAlgorithm{.hash = [&gate](std::string_view password) -> Result<std::string> {
                          gate.Pass();
                          return std::string(password);
                        },
                        .check = [](std::string_view, std::string_view) { return true; }});
  // Destroyed before the hasher and the io thread, so a held job is let go even when a failed
  // ASSERT leaves the test early.
  test::OpenOnExit open(gate);
  // One hash runs (held at the gate), then one waits: the queue is full. Whatever is posted
  // later runs on the io thread after the second has been queued.
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    io.Post([hasher, &finished] {
      // The hasher goes in as a parameter, which the coroutine frame keeps. A capture would live
      // in the lambda object, which is gone while the coroutine is still suspended.
      Spawn([](auto h) -> Task<void> { (void)co_await h->Hash("x"); }(hasher),
            [&finished](std::exception_ptr) { ++finished; });
    });
    // The first round waits until the worker has taken its job, which frees the queue's one place
    // for the second; posted together, the second could be refused. In the second round the count
    // is already 1, so this does not wait.
    ASSERT_TRUE(test::WaitUntil([&gate] { return gate.Arrived() == 1; }));
  }

  const struct {
    std::string password;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"fine", ErrorKind::kOverloaded, "refused: too many jobs are waiting for a worker"},
      {std::string(73, 'x'), ErrorKind::kOther, "bcrypt: password length exceeds 72 bytes"},
      {std::string("a\0b", 3), ErrorKind::kOther, "bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = io.RunBlocking(hasher->Hash(c.password));
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().kind, c.kind);
    EXPECT_EQ(hash.error().message, c.text);
  }
  // The replacement check would answer true, so an error here shows that it was never run.
  auto check = io.RunBlocking(hasher->Check("stored", "offered"));
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().kind, ErrorKind::kOverloaded);
  gate.Open();
  // Both coroutines must end before the counter they refer to goes. Two arrivals in all then show
  // that the refused calls computed nothing.
  ASSERT_TRUE(test::WaitUntil([&finished] { return finished == 2; }));
  EXPECT_EQ(gate.Arrived(), 2);
}

TEST(HasherOptions, ReadFromTheEnvironmentKeepingDefaultsForBadValues) {
  const char* const names[] = {"TARNWICK_HASH_THREADS", "TARNWICK_HASH_QUEUE_LIMIT",
                               "TARNWICK_HASH_QUEUE_WAIT_MS", "TARNWICK_HASH_NICE"};
  for (const char* name : names) unsetenv(name);
  const HasherOptions defaults = HasherOptionsFromEnvironment();
  EXPECT_GE(defaults.threads, 1u);
  EXPECT_GT(defaults.queue_limit, 0u);
  EXPECT_GT(defaults.queue_wait.count(), 0);
  EXPECT_FALSE(defaults.nice.empty());

  setenv("TARNWICK_HASH_THREADS", "3", 1);
  setenv("TARNWICK_HASH_QUEUE_LIMIT", "5", 1);
  setenv("TARNWICK_HASH_QUEUE_WAIT_MS", "250", 1);
  setenv("TARNWICK_HASH_NICE", "0,19", 1);
  HasherOptions set = HasherOptionsFromEnvironment();
  EXPECT_EQ(set.threads, 3u);
  EXPECT_EQ(set.queue_limit, 5u);
  EXPECT_EQ(set.queue_wait, std::chrono::milliseconds(250));
  EXPECT_EQ(set.nice, (std::vector<int>{0, 19}));

  // For the three numbers the whole value must be a positive integer: "5x" is not read as 5, and
  // an empty value keeps the default.
  for (const char* bad : {"0", "-1", "x", "5x", ""}) {
    SCOPED_TRACE(bad);
    for (const char* name : names) setenv(name, bad, 1);
    HasherOptions kept = HasherOptionsFromEnvironment();
    EXPECT_EQ(kept.threads, defaults.threads);
    EXPECT_EQ(kept.queue_limit, defaults.queue_limit);
    EXPECT_EQ(kept.queue_wait, defaults.queue_wait);
    // 0 and -1 are nice levels of their own.
    if (std::string_view(bad) != "0" && std::string_view(bad) != "-1") {
      EXPECT_EQ(kept.nice, defaults.nice);
    }
  }
  // One step outside the range on either side, then an empty element at the end, the start and the
  // middle. One bad element voids the whole list: "5," does not yield 5.
  for (const char* bad : {"20", "-21", "5,", ",5", "1,,2"}) {
    setenv("TARNWICK_HASH_NICE", bad, 1);
    EXPECT_EQ(HasherOptionsFromEnvironment().nice, defaults.nice) << bad;
    // Kept as a bad setting, for a start to refuse.
    const std::string recorded = "TARNWICK_HASH_NICE=\"" + std::string(bad) +
                                 "\" is not a comma-separated list of nice levels from -20 to 19";
    const std::vector<std::string> recorded_all = BadSettings();
    EXPECT_NE(std::ranges::find(recorded_all, recorded), recorded_all.end()) << bad;
  }
  for (const char* name : names) unsetenv(name);
}

}  // namespace
}  // namespace tarnwick::crypto
