/*
 * Keeps metric values in per-thread shards and renders their sums as text. Get finds or creates a
 * series and gives it a range of cell numbers that is the same in every shard; Add and Observe
 * then write those cells in the calling thread's shard, which Local finds without a lock after the
 * thread's first use. One mutex guards the families, series, shard list, gauge lists and
 * collectors, and Scrape holds it throughout. Cells and gauge values are atomics that may change
 * during a scrape, so its output is not a snapshot of one instant.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick::metrics {
namespace {

// Starts at 1 so that the 0 in an empty CachedShard matches no registry. Numbers are used rather
// than addresses because a new registry may be built where a destroyed one stood, and stale cache
// entries must not match it.
std::atomic<std::uint64_t> next_registry_id{1};

// The pointer is void because Shard is a private type of Registry.
struct CachedShard {
  std::uint64_t registry = 0;
  void* shard = nullptr;
};

}  // namespace

struct Registry::SeriesEntry {
  Family* family;
  std::vector<std::string> values;
  // Stays kNoCell for gauges, which use no cells, and for series that found no room.
  std::uint32_t cell = kNoCell;
  // Not owned: each LiveGauge adds itself and removes itself again.
  std::vector<const LiveGauge*> gauges;
};

Registry::Registry() : id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

Registry::~Registry() = default;

Registry::Family& Registry::Counter(std::string name, std::string help,
                                    std::vector<std::string> labels) {
  return AddFamily(std::move(name), std::move(help), Type::kCounter, std::move(labels), {});
}

Registry::Family& Registry::Gauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return AddFamily(std::move(name), std::move(help), Type::kGauge, std::move(labels), {});
}

Registry::Family& Registry::Histogram(std::string name, std::string help,
                                      std::vector<std::string> labels,
                                      std::vector<double> bounds_seconds) {
  return AddFamily(std::move(name), std::move(help), Type::kHistogram, std::move(labels),
                   std::move(bounds_seconds));
}

// The returned reference stays valid for the registry's life, as adding to the end of a deque
// moves no element. Names are not compared, so a caller must add each family once.
Registry::Family& Registry::AddFamily(std::string name, std::string help, Type type,
                                      std::vector<std::string> labels, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  Family& family = families_.emplace_back();
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  family.labels = std::move(labels);
  family.bounds_seconds = std::move(bounds);
  for (double seconds : family.bounds_seconds) {
    // Rounded rather than cut, since a product such as 0.0025 * 1e9 may fall just below the whole
    // number.
    family.bounds.push_back(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  }
  return family;
}

// The lock is taken only after SeriesIndex has released it, because the mutex is not recursive.
// The index stays good in between, as series are never removed.
Registry::Series Registry::Get(Family& family, std::span<const std::string_view> values) {
  const std::uint32_t index = SeriesIndex(family, values);
  std::lock_guard lock(mutex_);
  return Series{.cell = series_[index].cell, .bounds = &family.bounds};
}

std::uint32_t Registry::SeriesIndex(Family& family, std::span<const std::string_view> values) {
  std::lock_guard lock(mutex_);
  for (std::uint32_t index : family.series) {
    if (std::ranges::equal(series_[index].values, values)) return index;
  }
  SeriesEntry& entry = series_.emplace_back();
  entry.family = &family;
  entry.values.assign(values.begin(), values.end());
  // Scrape reads one value for each label, so the list must have exactly that length.
  entry.values.resize(family.labels.size());
  family.series.push_back(static_cast<std::uint32_t>(series_.size() - 1));
  // A histogram's cells: one per bound, one above the last, and the sum in nanoseconds.
  const std::uint32_t cells = family.type == Type::kHistogram
                                  ? static_cast<std::uint32_t>(family.bounds.size()) + 2
                              : family.type == Type::kCounter ? 1
                                                              : 0;
  // A series that does not fit leaves next_cell_ alone, so a smaller one may still fit. With 8180
  // cells taken, a histogram of 16 is refused but a counter gets cell 8180.
  if (cells > 0 && next_cell_ + cells <= kShardCells) {
    entry.cell = next_cell_;
    next_cell_ += cells;
  }
  return family.series.back();
}

void Registry::Observe(Series series, std::chrono::nanoseconds took) noexcept {
  if (series.cell == kNoCell) return;
  const std::vector<std::int64_t>& bounds = *series.bounds;
  // A negative duration counts as zero; as an unsigned amount it would wreck the sum.
  const std::int64_t ns = std::max<std::int64_t>(took.count(), 0);
  // Finds the first bound not below the value, so a value equal to a bound falls in that bound's
  // bucket, as "le" demands. With bounds of 500000 and 1000000, exactly 1 ms gives bucket 1; a
  // value above the last bound gives bounds.size().
  const auto bucket =
      static_cast<std::uint32_t>(std::ranges::lower_bound(bounds, ns) - bounds.begin());
  Shard& shard = Local();
  Bump(shard.cells[series.cell + bucket], 1);
  // The sum's cell lies after all the buckets.
  Bump(shard.cells[series.cell + bounds.size() + 1], static_cast<std::uint64_t>(ns));
}

// Looks first at the registry used last, then at the others this thread knows, and only then adds
// a shard under the mutex. Add and Observe are noexcept, so running out of memory here ends the
// process.
Registry::Shard& Registry::Local() {
  thread_local CachedShard last;
  if (last.registry == id_) return *static_cast<Shard*>(last.shard);
  // A thread that records into more than one registry (tests) keeps one shard of each.
  thread_local std::vector<CachedShard> known;
  for (const CachedShard& entry : known) {
    if (entry.registry == id_) {
      last = entry;
      return *static_cast<Shard*>(entry.shard);
    }
  }
  Shard& shard = AddShard();
  // The address can be kept because shards live in a deque and are not removed before the registry
  // goes.
  known.push_back(CachedShard{.registry = id_, .shard = &shard});
  last = known.back();
  return shard;
}

Registry::Shard& Registry::AddShard() {
  std::lock_guard lock(mutex_);
  Shard& shard = shards_.emplace_back();
  // make_unique zeroes the array, so new cells start at 0.
  shard.cells = std::make_unique<std::atomic<std::uint64_t>[]>(kShardCells);
  return shard;
}

// The caller must hold the mutex, since another thread may be adding a shard. Scrape does.
std::uint64_t Registry::Sum(std::uint32_t cell) const {
  std::uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.cells[cell].load(std::memory_order_relaxed);
  return total;
}

Registry::LiveGauge::LiveGauge(Registry& registry, Family& family,
                               std::span<const std::string_view> values)
    : registry_(registry), series_(registry.SeriesIndex(family, values)) {
  // SeriesIndex has already taken and released the mutex in the initialiser list.
  std::lock_guard lock(registry.mutex_);
  registry.series_[series_].gauges.push_back(this);
}

// Waits for a running scrape, so none reads a gauge that is gone. The series stays and reads 0
// once it has no gauges. The registry must outlive the gauge.
Registry::LiveGauge::~LiveGauge() {
  std::lock_guard lock(registry_.mutex_);
  std::erase(registry_.series_[series_].gauges, this);
}

// The source is left without a registry, so its destructor removes nothing.
Registry::CollectorHandle::CollectorHandle(CollectorHandle&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

Registry::CollectorHandle& Registry::CollectorHandle::operator=(CollectorHandle&& other) noexcept {
  if (this != &other) {
    // The collector held so far is removed first; otherwise nothing could remove it later.
    if (registry_ != nullptr) registry_->RemoveCollector(id_);
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Waits for a running scrape; afterwards the collector is not called again.
Registry::CollectorHandle::~CollectorHandle() {
  if (registry_ != nullptr) registry_->RemoveCollector(id_);
}

Registry::CollectorHandle Registry::AddCollector(Collector collector) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_collector_++;
  collectors_.emplace_back(id, std::move(collector));
  return CollectorHandle(this, id);
}

void Registry::RemoveCollector(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(collectors_, [id](const auto& entry) { return entry.first == id; });
}

// The mutex is held while collectors run, so a collector must not create series or gauges, or add
// or remove collectors, on this registry: it would deadlock.
std::string Registry::Scrape() const {
  TextWriter out;
  std::lock_guard lock(mutex_);
  std::vector<Label> labels;
  std::string bound_text;
  for (const Family& family : families_) {
    if (family.series.empty()) continue;
    out.Family(family.name, family.help, family.type);
    for (std::uint32_t index : family.series) {
      const SeriesEntry& entry = series_[index];
      labels.clear();
      for (std::size_t i = 0; i < family.labels.size(); ++i) {
        labels.emplace_back(family.labels[i], entry.values[i]);
      }
      if (family.type == Type::kGauge) {
        // Gauges of one series are added up, such as those of several pools.
        std::int64_t value = 0;
        for (const LiveGauge* gauge : entry.gauges) {
          value += gauge->value_.load(std::memory_order_relaxed);
        }
        out.Sample(family.name, labels, static_cast<double>(value));
        continue;
      }
      if (entry.cell == kNoCell) continue;
      if (family.type == Type::kCounter) {
        out.Sample(family.name, labels, Sum(entry.cell));
        continue;
      }
      // Buckets are kept apart and written cumulatively, the last one as +Inf.
      std::uint64_t cumulative = 0;
      // Bucket counts of 2, 1 and 0 are written as 2, 3 and 3.
      const std::size_t bucket_count = family.bounds.size() + 1;
      for (std::size_t b = 0; b < bucket_count; ++b) {
        cumulative += Sum(entry.cell + static_cast<std::uint32_t>(b));
        bound_text.clear();
        AppendValue(bound_text, b < family.bounds.size() ? family.bounds_seconds[b]
                                                         : std::numeric_limits<double>::infinity());
        labels.emplace_back("le", bound_text);
        out.Sample(family.name + "_bucket", labels, cumulative);
        // Removes "le" again, which the sum and the count must not carry.
        labels.pop_back();
      }
      const double sum_seconds =
          static_cast<double>(Sum(entry.cell + static_cast<std::uint32_t>(bucket_count))) / 1e9;
      out.Sample(family.name + "_sum", labels, sum_seconds);
      // Taken from the buckets rather than a cell of its own, so it equals the +Inf bucket even
      // while threads record.
      out.Sample(family.name + "_count", labels, cumulative);
    }
  }
  for (const auto& [id, collect] : collectors_) collect(out);
  return out.Take();
}

}  // namespace tarnwick::metrics
