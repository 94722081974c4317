#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/text_writer.h"

namespace tarnwick::metrics {

// Counters and histograms kept in shards, one per thread that records: a thread only ever writes
// its own shard, with plain relaxed loads and stores (no lock, no read-modify-write), and a scrape
// sums the shards. Gauges are values their owners hold (LiveGauge) and are summed the same way.
// Families and series are created on a slow path under a mutex; the hot path is handed a Series
// and touches nothing shared but its own cells.
//
// A shard has a fixed number of cells, allocated with it and never moved, so a scrape reads them
// while their thread writes. Shards of threads that have ended stay (their counts still count);
// the threads of a server are few and live as long as it.
class Registry {
 public:
  static constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();
  // Enough for every series the service makes (a few hundred cells); a series that finds no room
  // is not recorded.
  static constexpr std::uint32_t kShardCells = 8192;

  struct Family;
  // A labelled series of a counter or histogram family: where its cells start in every shard.
  struct Series {
    std::uint32_t cell = kNoCell;
    const std::vector<std::int64_t>* bounds = nullptr;  // a histogram's, in nanoseconds
  };

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families are written in the order they were added. Names and label names must be valid
  // Prometheus names, a counter's ending in "_total"; a histogram's bounds are in seconds,
  // ascending. A family appears once it has a series.
  Family& Counter(std::string name, std::string help, std::vector<std::string> labels);
  Family& Gauge(std::string name, std::string help, std::vector<std::string> labels);
  Family& Histogram(std::string name, std::string help, std::vector<std::string> labels,
                    std::vector<double> bounds_seconds);

  // The series of `family` with these label values (one per label, in order); the same values
  // give the same series. Takes the mutex: callers keep what they get.
  [[nodiscard]] Series Get(Family& family, std::span<const std::string_view> values);

  void Add(Series series, std::uint64_t amount = 1) noexcept {
    if (series.cell == kNoCell) return;
    Bump(Local().cells[series.cell], amount);
  }
  void Observe(Series series, std::chrono::nanoseconds took) noexcept;

  // A gauge value held by its owner, counted in its series while it lives. Setting it is one
  // relaxed store; creating and destroying it take the registry's mutex.
  class LiveGauge {
   public:
    LiveGauge(Registry& registry, Family& family, std::span<const std::string_view> values);
    ~LiveGauge();
    LiveGauge(const LiveGauge&) = delete;
    LiveGauge& operator=(const LiveGauge&) = delete;
    void Set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }

   private:
    friend class Registry;
    Registry& registry_;
    std::uint32_t series_;
    std::atomic<std::int64_t> value_{0};
  };

  // Writes whole families of its own after the registry's (values read at scrape time).
  using Collector = std::function<void(TextWriter&)>;
  class CollectorHandle {
   public:
    CollectorHandle() = default;
    CollectorHandle(Registry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
    CollectorHandle(CollectorHandle&& other) noexcept;
    CollectorHandle& operator=(CollectorHandle&& other) noexcept;
    ~CollectorHandle();

   private:
    Registry* registry_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] CollectorHandle AddCollector(Collector collector);

  // The whole exposition.
  [[nodiscard]] std::string Scrape() const;

 private:
  struct Shard {
    std::unique_ptr<std::atomic<std::uint64_t>[]> cells;
  };
  struct SeriesEntry;

  static void Bump(std::atomic<std::uint64_t>& cell, std::uint64_t amount) noexcept {
    // Only this thread writes the cell: a load and a store, no locked instruction.
    cell.store(cell.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  Shard& Local();
  std::uint32_t SeriesIndex(Family& family, std::span<const std::string_view> values);
  Shard& AddShard();
  Family& AddFamily(std::string name, std::string help, Type type, std::vector<std::string> labels,
                    std::vector<double> bounds);
  [[nodiscard]] std::uint64_t Sum(std::uint32_t cell) const;
  void RemoveCollector(std::uint64_t id);

  const std::uint64_t id_;
  mutable std::mutex mutex_;
  std::deque<Family> families_;
  std::deque<SeriesEntry> series_;
  std::deque<Shard> shards_;
  std::uint32_t next_cell_ = 0;
  std::vector<std::pair<std::uint64_t, Collector>> collectors_;
  std::uint64_t next_collector_ = 1;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<std::string> labels;
  std::vector<double> bounds_seconds;
  std::vector<std::int64_t> bounds;   // the same in nanoseconds
  std::vector<std::uint32_t> series;  // indexes into the registry's series, in creation order
};

}  // namespace tarnwick::metrics
