// The failed-login throttle over a clock the test moves.
#include "usecase/login_throttle.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle Make(LoginThrottleOptions options = {}) {
    return LoginThrottle(options, [this] { return now_; });
  }

  LoginThrottle::Clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(LoginThrottleTest, LocksAfterTheFreeFailuresWithALockThatDoubles) {
  LoginThrottle throttle = Make();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(throttle.Admit("1.2.3.4", "alice"), 0ms) << i;
    throttle.Failed("1.2.3.4", "alice");
  }
  // Each step: the wait the next try is told, then its failure once the wait is over.
  for (const milliseconds lock : {2000ms, 4000ms, 8000ms, 16000ms}) {
    SCOPED_TRACE(lock.count());
    EXPECT_EQ(throttle.Admit("1.2.3.4", "alice"), lock);
    now_ += lock;
    ASSERT_EQ(throttle.Admit("1.2.3.4", "alice"), 0ms);
    // While that one try runs, a second one waits.
    EXPECT_GT(throttle.Admit("1.2.3.4", "alice"), 0ms);
    throttle.Failed("1.2.3.4", "alice");
  }
  // Other clients and other accounts are not touched.
  EXPECT_EQ(throttle.Admit("1.2.3.5", "alice"), 0ms);
  EXPECT_EQ(throttle.Admit("1.2.3.4", "bob"), 0ms);
}

TEST_F(LoginThrottleTest, ASuccessOrAQuietPeriodStartsAfresh) {
  const struct {
    const char* name;
    bool succeed;
    milliseconds pause;
  } cases[] = {
      {"success after the lock", true, 2000ms},
      {"quiet period", false, 900'001ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle throttle = Make();
    for (int i = 0; i < 6; ++i) throttle.Failed("1.2.3.4", "alice");
    ASSERT_GT(throttle.Admit("1.2.3.4", "alice"), 0ms);
    now_ += c.pause;
    ASSERT_EQ(throttle.Admit("1.2.3.4", "alice"), 0ms);
    if (c.succeed) throttle.Succeeded("1.2.3.4", "alice");
    // Five failures again are free.
    for (int i = 0; i < 5; ++i) {
      throttle.Failed("1.2.3.4", "alice");
      EXPECT_EQ(throttle.Admit("1.2.3.4", "alice"), 0ms) << i;
    }
  }
}

// Guessing at full speed for ten minutes: the tries that reach a password check stay within
// ten in any minute, and the lock stops growing at its longest.
TEST_F(LoginThrottleTest, FullSpeedGuessingReachesAtMostTenChecksAMinute) {
  LoginThrottle throttle = Make();
  std::vector<LoginThrottle::Clock::time_point> checks;
  const auto end = now_ + 10min;
  while (now_ < end) {
    if (throttle.Admit("1.2.3.4", "alice") == 0ms) {
      checks.push_back(now_);
      throttle.Failed("1.2.3.4", "alice");
    }
    now_ += 10ms;
  }
  for (std::size_t i = 0; i < checks.size(); ++i) {
    std::size_t in_minute = 0;
    for (std::size_t j = i; j < checks.size() && checks[j] - checks[i] < 1min; ++j) ++in_minute;
    EXPECT_LE(in_minute, 10u) << i;
  }
  EXPECT_LE(throttle.Admit("1.2.3.4", "alice"), 300'000ms);
}

// Names cycled without end replace entries; the table never grows, and a pair that keeps failing
// stays tracked in a table that is not flooded.
TEST_F(LoginThrottleTest, CyclingNamesOnlyReplacesEntries) {
  LoginThrottleOptions options;
  options.entries = 64;
  LoginThrottle throttle = Make(options);
  for (int i = 0; i < 100'000; ++i) {
    throttle.Failed("6.6.6.6", "name-" + std::to_string(i));
    now_ += 1ms;
  }
  for (int i = 0; i < 6; ++i) throttle.Failed("1.2.3.4", "alice");
  EXPECT_GT(throttle.Admit("1.2.3.4", "alice"), 0ms);
}

TEST_F(LoginThrottleTest, SwitchedOffAdmitsEverything) {
  LoginThrottleOptions options;
  options.enabled = false;
  LoginThrottle throttle = Make(options);
  for (int i = 0; i < 20; ++i) throttle.Failed("1.2.3.4", "alice");
  EXPECT_EQ(throttle.Admit("1.2.3.4", "alice"), 0ms);
}

}  // namespace
}  // namespace tarnwick
