/*
 * Reads the process's own figures from /proc and from system calls, and writes each as a family
 * with a single sample. One read of /proc/self/stat supplies CPU time, memory and start time,
 * while descriptors, their limit and the boot time have sources of their own. The reading helpers
 * return an empty optional on failure, and the caller checks it before it writes the family's
 * heading, so no heading is left without a value. Nothing is kept between calls.
 */
#include "metrics/process_metrics.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick::metrics {
namespace {

// Reads until end of file rather than by size, since files in /proc usually report a size of zero.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses:
// fields[0] is the state (field 3 of proc(5)).
std::vector<std::string_view> StatFields(std::string_view stat) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name even if the name contains one: "7 (a) b) S 1" gives "S" and
  // "1".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    // With no separator left, `end` is npos and substr takes the whole remainder.
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// The whole text must be one number: "", "12a", "-1" and values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds since the epoch at boot, from /proc/stat's "btime".
std::optional<std::uint64_t> BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    // Skips the six characters of "btime ".
    if (line.starts_with("btime ")) return Number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> OpenDescriptors() {
  std::error_code ec;
  std::uint64_t count = 0;
  // The error_code forms are used so that a failure ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // An error part-way would leave too small a count, so the count is dropped.
  if (ec) return std::nullopt;
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace

void WriteProcessMetrics(TextWriter& out) {
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Must live as long as `fields`, whose views point into it.
  auto stat = ReadFile("/proc/self/stat");
  std::vector<std::string_view> fields;
  if (stat) fields = StatFields(*stat);
  // proc(5) numbers from 1; fields[0] is field 3.
  auto field = [&fields](std::size_t number) -> std::optional<std::uint64_t> {
    // The first test keeps the unsigned subtraction from wrapping. Field 14, for example, is
    // fields[11].
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return Number(fields[number - 3]);
  };
  auto utime = field(14);
  auto stime = field(15);
  // Both times are in clock ticks: 250 + 50 ticks at 100 a second make 3 seconds. sysconf returns
  // -1 on failure, hence the test of `ticks`.
  if (utime && stime && ticks > 0) {
    out.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               Type::kCounter);
    out.Sample("process_cpu_seconds_total", static_cast<double>(*utime + *stime) / ticks);
  }
  // Counted in pages, unlike field 23 below, which is already in bytes: 1000 pages of 4096 bytes
  // give 4096000.
  if (auto pages = field(24)) {
    out.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
    out.Sample("process_resident_memory_bytes", static_cast<double>(*pages) * page);
  }
  if (auto bytes = field(23)) {
    out.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge);
    out.Sample("process_virtual_memory_bytes", static_cast<double>(*bytes));
  }
  // Tests whether there is a count, not its value, so 0 would still be written.
  if (auto open = OpenDescriptors()) {
    out.Family("process_open_fds", "Number of open file descriptors.", Type::kGauge);
    out.Sample("process_open_fds", static_cast<double>(*open));
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge);
    // The soft limit, the one in force. RLIM_INFINITY is a marker, not a quantity, so it is
    // written as infinity.
    out.Sample("process_max_fds", limit.rlim_cur == RLIM_INFINITY
                                      ? std::numeric_limits<double>::infinity()
                                      : static_cast<double>(limit.rlim_cur));
  }
  // Given in ticks since boot, so the boot time is added: boot at 1000 and 550 ticks at 100 a
  // second give 1005.5.
  auto started = field(22);
  auto boot = BootTime();
  if (started && boot && ticks > 0) {
    out.Family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", Type::kGauge);
    out.Sample("process_start_time_seconds",
               static_cast<double>(*boot) + static_cast<double>(*started) / ticks);
  }
}

}  // namespace tarnwick::metrics
