/*
 * Works out how many CPUs the process may use: the count in its affinity mask, or the online CPUs
 * when that gives none, lowered to the tightest cgroup v2 quota. QuotaCpus finds the process's
 * group through OwnGroup, then climbs to the cgroup root and passes each cpu.max to CpusOfQuota. A
 * file that is absent or does not parse sets no bound. IoThreadCount puts the environment setting
 * ahead of this figure.
 */
#include "base/cpus.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <sched.h>
#include <unistd.h>

#include "base/setting.h"

namespace tarnwick {
namespace {

std::optional<unsigned long long> Whole(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number that fits: "max", trailing characters, an empty text and an
  // overflow all give nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's own group under the unified hierarchy: the "0::/path" line of /proc/self/cgroup.
std::optional<std::filesystem::path> OwnGroup() {
  std::istringstream lines(ReadText("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // relative_path drops the leading slash, because joining an absolute path to the cgroup root
    // would replace the root instead of extending it.
    if (line.starts_with("0::")) return std::filesystem::path(line.substr(3)).relative_path();
  }
  return std::nullopt;
}

std::optional<unsigned> QuotaCpus() {
  const std::filesystem::path root = "/sys/fs/cgroup";
  const std::optional<std::filesystem::path> group = OwnGroup();
  if (!group) return std::nullopt;
  std::optional<unsigned> lowest;
  // A quota anywhere above the group bounds it too.
  for (std::filesystem::path at = root / *group;; at = at.parent_path()) {
    if (auto cpus = CpusOfQuota(ReadText(at / "cpu.max"))) {
      lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
    }
    if (at == root || !at.has_relative_path() || at.parent_path() == at) break;
  }
  return lowest;
}

}  // namespace

std::optional<unsigned> CpusOfQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = Whole(cpu_max.substr(0, blank));
  const auto period = Whole(cpu_max.substr(blank + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up, so a quota of 50000 in a period of 100000 gives 149999 / 100000 = 1 and 250000
  // gives 349999 / 100000 = 3.
  const unsigned long long cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1U << 20));
}

unsigned UsableCpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  if (auto quota = QuotaCpus()) cpus = std::min(cpus, *quota);
  return std::max(1U, cpus);
}

unsigned IoThreadCount() {
  return PositiveSetting<unsigned>("TARNWICK_IO_THREADS").value_or(UsableCpus());
}

}  // namespace tarnwick
