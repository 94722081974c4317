// The default number of io threads and hashing workers: the CPUs the process may use.
#include "base/cpus.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <sched.h>

namespace tarnwick {
namespace {

TEST(CpusOfQuotaTest, ReadsCgroupCpuMaxRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"200000 100000\n", 2U},  // two whole CPUs
      {"150000 100000\n", 2U},  // one and a half: rounded up
      {"50000 100000", 1U},     // half a CPU still needs a thread
      {"1000 100000\n", 1U},       {"max 100000\n", std::nullopt},  // no quota
      {"", std::nullopt},                                           // no such file
      {"100000\n", std::nullopt},                                   // a quota without a period
      {"-5 100000", std::nullopt}, {"100000 0", std::nullopt},
      {"0 100000", std::nullopt},  {"1x 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpusOfQuota(c.text), c.cpus) << '"' << c.text << '"';
  }
}

TEST(UsableCpusTest, NeverMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned usable = UsableCpus();
  EXPECT_GE(usable, 1U);
  EXPECT_LE(usable, allowed);
  // Narrowed to one CPU, the count follows (hardware_concurrency() would not).
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCpus(), 1U);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace tarnwick
