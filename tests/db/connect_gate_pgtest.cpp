// The gate the pools of one handle share: backoff between failed attempts during an outage, one
// attempt at a time then, and the instance's connection budget. No server needed.
#include <gtest/gtest.h>

#include "db/connect_gate.h"

namespace tarnwick::db {
namespace {

using namespace std::chrono_literals;
using Verdict = ConnectGate::Verdict;

TEST(ConnectGateTest, OutageAttemptsBackOffExponentiallyWithJitterUpToTheBound) {
  ConnectGate gate(GateOptions{.max_connections = 0, .backoff_first = 20ms, .backoff_max = 300ms});
  const Error refused = NewError("connection refused");
  Clock::time_point now = Clock::now();
  // The n-th failure in a row waits between half the step and the step; the step doubles up to
  // the bound.
  const std::chrono::milliseconds steps[] = {20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms};
  for (const auto step : steps) {
    ASSERT_EQ(gate.Ask(now).verdict, Verdict::kGo);
    const Clock::time_point next = gate.Failed(refused, true, now);
    EXPECT_GE(next - now, step / 2) << step.count();
    EXPECT_LE(next - now, step) << step.count();
    // Until then nobody tries, and everyone hears the last failure.
    const ConnectGate::Permit early = gate.Ask(next - 1ms);
    EXPECT_EQ(early.verdict, Verdict::kDown);
    ASSERT_TRUE(early.error.has_value());
    EXPECT_EQ(early.error->message, "connection refused");
    now = next;
  }
  // One attempt at a time while the outage lasts; a success ends it for everyone.
  ASSERT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kDown);
  gate.Succeeded();
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  // After it, the first failure waits the first step again.
  const Clock::time_point next = gate.Failed(refused, true, now);
  EXPECT_LE(next - now, 20ms);
}

TEST(ConnectGateTest, AFullServerIsNoOutage) {
  ConnectGate gate(GateOptions{.max_connections = 0, .backoff_first = 20ms, .backoff_max = 300ms});
  const Clock::time_point now = Clock::now();
  ASSERT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  // A pool with open connections was refused one more: others may still try at once.
  EXPECT_EQ(gate.Failed(NewError("too many clients"), false, now), now);
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kGo);
}

TEST(ConnectGateTest, TheBudgetCountsOpenAndOpeningConnections) {
  ConnectGate gate(GateOptions{.max_connections = 2, .backoff_first = 20ms, .backoff_max = 300ms});
  const Clock::time_point now = Clock::now();
  ASSERT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  ASSERT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  const ConnectGate::Permit full = gate.Ask(now);
  EXPECT_EQ(full.verdict, Verdict::kWait);
  EXPECT_GT(full.retry_at, now);
  gate.Released();  // an open one ended
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  (void)gate.Failed(NewError("too many clients"), false, now);  // an attempt gave its place back
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kGo);
  EXPECT_EQ(gate.Ask(now).verdict, Verdict::kWait);
}

}  // namespace
}  // namespace tarnwick::db
