/*
 * Keeps a running byte total of the answers that wait on their clients and, when a new one pushes
 * it over the limit, drops the ones whose clients took nothing for longest. Join chooses them
 * under the mutex and then posts each drop to that writer's executor. Leave runs on the same
 * thread, clears the pointer which the posted drop checks, and takes the bytes off unless Join
 * already did. The limit comes from a setting, or else from the cgroup's or the machine's memory.
 */
#include "web/write_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <unistd.h>

#include "base/setting.h"

namespace tarnwick::web {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDefaultLimit = 256 * kMiB;

std::optional<std::size_t> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;  // "max" reads as no number
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be a number that fits: "12x" stops before the end and an overflow sets an
  // error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The memory limit of the process's cgroup (v2's memory.max, or v1's limit_in_bytes).
std::optional<std::size_t> CgroupMemoryLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::optional<std::size_t> limit;
  for (std::string line; std::getline(groups, line);) {
    std::optional<std::size_t> found;
    if (line.starts_with("0::")) {
      found = ReadNumber("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    } else if (std::size_t at = line.find(":memory:"); at != std::string::npos) {
      // For "5:memory:/app", at + 8 skips ":memory:" and leaves "/app".
      found = ReadNumber("/sys/fs/cgroup/memory" + line.substr(at + 8) + "/memory.limit_in_bytes");
    }
    if (found) limit = std::min(limit.value_or(*found), *found);
  }
  return limit;
}

std::size_t MachineMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

std::shared_ptr<WriteBudget::Entry> WriteBudget::Join(
    WaitingWriter& writer, boost::asio::io_context::executor_type executor, std::size_t bytes) {
  auto joined = std::make_shared<Entry>(writer, executor, bytes);
  std::vector<std::shared_ptr<Entry>> dropped;
  {
    const std::scoped_lock lock(mutex_);
    waiting_.push_back(joined);
    counted_ += bytes;
    if (counted_ > limit_) {
      std::vector<std::shared_ptr<Entry>> candidates;
      for (const auto& entry : waiting_) {
        // An entry being dropped had its bytes taken off when it was chosen; choosing it again
        // would subtract them twice.
        if (entry != joined && !entry->dropping_) candidates.push_back(entry);
      }
      std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a->last_progress_.load(std::memory_order_relaxed) <
               b->last_progress_.load(std::memory_order_relaxed);
      });
      for (auto& entry : candidates) {
        // With a limit of 100, a join of 40 beside a stale 60 and a fresh 30 makes 130; dropping
        // the 60 leaves 70, so the 30 stays.
        if (counted_ <= limit_) break;
        entry->dropping_ = true;
        counted_ -= entry->bytes_;
        dropped.push_back(std::move(entry));
      }
    }
  }
  // The writer may have finished meanwhile: it then left, and cleared its pointer, on the very
  // thread the drop runs on.
  for (auto& entry : dropped) {
    boost::asio::post(entry->executor_, [entry] {
      if (entry->writer_ != nullptr) entry->writer_->DropAnswer();
    });
  }
  return joined;
}

void WriteBudget::Leave(std::shared_ptr<Entry>& entry) {
  if (!entry) return;
  entry->writer_ = nullptr;
  {
    const std::scoped_lock lock(mutex_);
    auto found = std::find(waiting_.begin(), waiting_.end(), entry);
    if (found != waiting_.end()) {
      *found = std::move(waiting_.back());
      waiting_.pop_back();
    }
    // Join already subtracted the bytes of an entry it dropped.
    if (!entry->dropping_) counted_ -= entry->bytes_;
  }
  entry.reset();
}

std::size_t WriteBudgetFromEnvironment() {
  if (auto mib = PositiveSetting<std::size_t>("TARNWICK_WRITE_BUDGET_MB")) {
    // Capped before the multiplication, which could otherwise wrap to a tiny limit.
    return std::min<std::size_t>(*mib, std::numeric_limits<std::size_t>::max() / kMiB) * kMiB;
  }
  std::size_t memory = MachineMemory();
  if (auto cgroup = CgroupMemoryLimit(); cgroup && (memory == 0 || *cgroup < memory)) {
    memory = *cgroup;
  }
  if (memory == 0) return kDefaultLimit;
  // 512 MiB of memory gives 128 MiB, 2 GiB gives 256 MiB, and 2 MiB is raised to 1 MiB.
  return std::max(kMiB, std::min(kDefaultLimit, memory / 4));
}

}  // namespace tarnwick::web
