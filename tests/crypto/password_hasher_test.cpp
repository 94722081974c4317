/*
 * Tests the default password hasher in its two settings: called from a plain thread, where the
 * work runs inline, and from a coroutine on an io thread, where it must leave that thread free.
 * For the second, HashAndCheck records thread ids and flags while it runs, and the test judges
 * them after it has finished.
 */
#include "utils/crypto/password_hasher.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/io_runtime.h"
#include "utils/executor.h"

namespace tarnwick::crypto {
namespace {

TEST(PasswordHasher, RunsInlineWithoutAnExecutor) {
  auto hasher = DefaultPasswordHasher();
  auto hash = RunSync(hasher->Hash("secret"));
  ASSERT_TRUE(hash.has_value()) << hash.error().message;
  // The bcrypt prefix carries the variant, 2a, and the cost, 10.
  EXPECT_TRUE(hash->starts_with("$2a$10$"));
  EXPECT_TRUE(RunSync(hasher->Check(*hash, "secret")));
  EXPECT_FALSE(RunSync(hasher->Check(*hash, "Secret")));

  // One byte over bcrypt's limit of 72: the password is refused, not silently cut.
  auto refused = RunSync(hasher->Hash(std::string(73, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bcrypt: password length exceeds 72 bytes");
}

// Filled on the io thread and read by the test after RunBlocking returns. The defaults fail the
// expectations, so an early return cannot pass unnoticed.
struct Observed {
  std::thread::id started_on;
  std::thread::id resumed_after_hash_on;
  std::thread::id resumed_after_check_on;
  Executor* executor_after = nullptr;
  bool loop_ran_while_hashing = false;
  bool matched = false;
  bool mismatched = false;
};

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

  seen.matched = co_await hasher->Check(*hash, "secret");
  seen.resumed_after_check_on = std::this_thread::get_id();
  seen.mismatched = !co_await hasher->Check(*hash, "other");
  seen.executor_after = CurrentExecutor();
  co_return seen;
}

TEST(PasswordHasher, WorksOffTheIoThreadAndResumesOnIt) {
  runtime::IoThread io;
  io.Start();
  const Observed seen = io.RunBlocking(HashAndCheck(DefaultPasswordHasher()));

  EXPECT_NE(seen.started_on, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_after_hash_on, seen.started_on);
  EXPECT_EQ(seen.resumed_after_check_on, seen.started_on);
  // Being back on the right thread is not enough: later awaits also need the current executor to
  // be the io thread again.
  EXPECT_EQ(seen.executor_after, &io);
  EXPECT_TRUE(seen.loop_ran_while_hashing);
  EXPECT_TRUE(seen.matched);
  EXPECT_TRUE(seen.mismatched);
}

}  // namespace
}  // namespace tarnwick::crypto
