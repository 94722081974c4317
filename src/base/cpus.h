#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

// The CPUs this process may use: those of its affinity mask, lowered to the CPU quota of its
// cgroup v2 group and of every group above it (cpu.max), rounded up; at least 1. The default
// number of io threads and hashing workers: hardware_concurrency() counts every CPU of the
// machine, however few the process may run on.
[[nodiscard]] unsigned UsableCpus();

// The io threads the server runs: TARNWICK_IO_THREADS, else UsableCpus().
[[nodiscard]] unsigned IoThreadCount();

// The whole CPUs a cgroup v2 cpu.max text allows, rounded up: "150000 100000" is 2; "max 100000"
// (no quota) and text that does not read as a quota are nullopt.
[[nodiscard]] std::optional<unsigned> CpusOfQuota(std::string_view cpu_max);

}  // namespace tarnwick
