/*
 * Exercises metric recording from the outside and judges it by the text that a scrape returns. A
 * registry test builds its own Registry, declares a family, gets a Series for a set of label
 * values and records through that handle; Scrape then renders the totals. Live gauges and
 * collectors instead take part for as long as their handle object exists. The last test stands
 * apart and checks how an SQL text becomes a short statement name.
 */
#include "metrics/registry.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/instruments.h"
#include "metrics/text_writer.h"

namespace tarnwick::metrics {
namespace {

using namespace std::chrono_literals;

// The vector holds views and copies no characters, so the arguments must outlive its use; the
// string literals passed here do.
std::vector<std::string_view> Values(std::initializer_list<std::string_view> values) {
  return values;
}

TEST(Exposition, CounterLabelsAreEscapedAndHelpAndTypeComeFirst) {
  Registry registry;
  Registry::Family& family =
      registry.Counter("app_requests_total", "Requests\\answered\nso far.", {"route", "code"});
  // This route holds a quote, a backslash and a line break, each of which must come out escaped in
  // the label value.
  registry.Add(registry.Get(family, Values({"/a\"b\\c\nd", "200"})), 3);
  registry.Add(registry.Get(family, Values({"/plain", "404"})));
  // Asking for the same label values again must reach the same series: two Adds of the default 1
  // give one line with 2, not two lines with 1.
  registry.Add(registry.Get(family, Values({"/plain", "404"})));
  EXPECT_EQ(registry.Scrape(),
            "# HELP app_requests_total Requests\\\\answered\\nso far.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "app_requests_total{route=\"/plain\",code=\"404\"} 2\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry registry;
  Registry::Family& family =
      registry.Histogram("app_duration_seconds", "Durations.", {"route"}, {0.001, 0.01, 0.1});
  Registry::Series series = registry.Get(family, Values({"/x"}));
  // Exactly on a bound counts in that bucket ("le"); above the last goes to +Inf only.
  for (std::chrono::microseconds took : {500us, 1000us, 5000us, 10000us, 50000us, 2000000us}) {
    // Durations are compared with the bounds in seconds. 500us and 1000us give 2 up to 0.001,
    // 5000us and 10000us raise that to 4, 50000us makes 5, and 2s brings +Inf to 6. The sum is
    // 0.0005 + 0.001 + 0.005 + 0.01 + 0.05 + 2 = 2.0665.
    registry.Observe(series, took);
  }
  EXPECT_EQ(registry.Scrape(),
            "# HELP app_duration_seconds Durations.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.001\"} 2\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.01\"} 4\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.1\"} 5\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
            "app_duration_seconds_sum{route=\"/x\"} 2.0665\n"
            "app_duration_seconds_count{route=\"/x\"} 6\n");
}

TEST(Exposition, ValuesAndEmptyFamilies) {
  std::string out;
  for (double value : {1.0, 0.25, 1e21, -3.5}) {
    AppendValue(out, value);
    out.push_back(' ');
  }
  AppendValue(out, std::numeric_limits<double>::infinity());
  out.push_back(' ');
  AppendValue(out, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(out, "1 0.25 1e+21 -3.5 +Inf NaN");

  // A family without series writes nothing, not even its HELP line.
  Registry registry;
  (void)registry.Counter("app_unused_total", "Never counted.", {});
  EXPECT_EQ(registry.Scrape(), "");
}

// Every thread writes a shard of its own; a scrape sums them, also those of threads that ended.
TEST(Registry, ShardsOfEveryThreadAreSummed) {
  Registry registry;
  Registry::Family& counter = registry.Counter("app_hits_total", "Hits.", {});
  Registry::Family& histogram = registry.Histogram("app_took_seconds", "Took.", {}, {0.001});
  // The handles are obtained once and shared by all the threads, so the same Series must be usable
  // from several threads at a time.
  const Registry::Series hits = registry.Get(counter, {});
  const Registry::Series took = registry.Get(histogram, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        registry.Add(hits);
        registry.Observe(took, 2ms);
      }
    });
  }
  // Scrapes while the threads count must not disturb them.
  for (int i = 0; i < 20; ++i) (void)registry.Scrape();
  // Joining first makes the last scrape see every increment, and by then the writing threads are
  // gone, so their counts must have outlived them.
  for (auto& thread : threads) thread.join();
  const std::string text = registry.Scrape();
  EXPECT_NE(text.find("app_hits_total 40000\n"), std::string::npos) << text;
  // Each observation of 2ms lies above the 1ms bound, so the bucket stays at 0 while the count
  // reaches 4 * 10000. The sum is 40000 * 0.002 = 80, and the text match leaves no room for
  // rounding drift.
  EXPECT_NE(text.find("app_took_seconds_bucket{le=\"0.001\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("app_took_seconds_count 40000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("app_took_seconds_sum 80\n"), std::string::npos) << text;
}

TEST(Registry, LiveGaugesAndCollectorsCountWhileTheyLive) {
  Registry registry;
  Registry::Family& family = registry.Gauge("app_queue_depth", "Depth.", {"queue"});
  // The optional lets the test end this gauge at a chosen moment, after the inner one.
  std::optional<Registry::LiveGauge> first(std::in_place, registry, family, Values({"a"}));
  {
    Registry::LiveGauge second(registry, family, Values({"a"}));
    first->Set(2);
    second.Set(5);
    EXPECT_NE(registry.Scrape().find("app_queue_depth{queue=\"a\"} 7\n"), std::string::npos);
  }
  // The inner gauge took its 5 with it, leaving the 2 of the first.
  EXPECT_NE(registry.Scrape().find("app_queue_depth{queue=\"a\"} 2\n"), std::string::npos);
  first.reset();
  // With no live gauge left the series stays in the output at 0 instead of vanishing.
  EXPECT_NE(registry.Scrape().find("app_queue_depth{queue=\"a\"} 0\n"), std::string::npos);

  std::optional<Registry::CollectorHandle> handle = registry.AddCollector([](TextWriter& out) {
    out.Family("app_build_info", "Build.", Type::kGauge);
    const Label labels[] = {{"version", "1.2.3"}};
    out.Sample("app_build_info", labels, 1.0);
  });
  EXPECT_NE(
      registry.Scrape().find("# TYPE app_build_info gauge\napp_build_info{version=\"1.2.3\"} 1\n"),
      std::string::npos);
  handle.reset();
  // Dropping the handle removes the collector, so the family it wrote is gone from the next
  // scrape.
  EXPECT_EQ(registry.Scrape().find("app_build_info"), std::string::npos);
}

TEST(StatementName, VerbTableAndConditionColumn) {
  const struct {
    std::string_view sql;
    std::string_view name;
  } cases[] = {
      {"SELECT id, title FROM mst_todos WHERE id = $1", "select_mst_todos_by_id"},
      {"SELECT id, username FROM mst_user", "select_mst_user"},
      {"INSERT INTO mst_user (username, password) VALUES ($1, $2)", "insert_mst_user"},
      {"UPDATE mst_todos SET title = $2 WHERE id = $1 RETURNING id", "update_mst_todos_by_id"},
      {"DELETE FROM mst_todos WHERE id = $1", "delete_mst_todos_by_id"},
      {"SELECT 1", "select"},
      {"  ", "empty"},
  };
  // A name is the verb in lower case, then the table, then "by" and the column of the WHERE
  // clause. The SET column and the RETURNING list do not enter it, and missing parts are left out,
  // so "SELECT 1" gives just "select".
  for (const auto& c : cases) EXPECT_EQ(StatementName(c.sql), c.name) << c.sql;
}

}  // namespace
}  // namespace tarnwick::metrics
