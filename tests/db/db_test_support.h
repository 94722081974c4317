#pragma once

// Running statements through a Database handle from tests.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>  // before Asio
#include <vector>

#include "db/database.h"
#include "runtime/io_runtime.h"

namespace tarnwick::db {

inline std::shared_ptr<Database> OpenOrDie(const ConnectionSettings& settings, int size,
                                           bool prepare = false) {
  auto opened = Open("postgres", settings,
                     PoolOptions{.connections_per_thread = size, .prepare_statements = prepare});
  if (!opened) throw std::runtime_error(opened.error().message);
  return *opened;
}

// Runs one statement on `io` and waits for it.
inline Result<QueryResult> RunOn(runtime::IoThread& io, const Database& db, std::string_view sql,
                                 const std::vector<std::string>& params = {}) {
  std::vector<std::string_view> views(params.begin(), params.end());
  return io.RunBlocking(db.Query(sql, views));
}

// Starts `count` statements at once on `io`, the i-th made by make(i), and waits for all.
// `signal_of(i)`, when given, is the cancellation signal the i-th runs under.
inline std::vector<Result<QueryResult>> RunConcurrently(
    runtime::IoThread& io, int count, const std::function<Task<Result<QueryResult>>(int)>& make,
    const std::function<CancellationSignal*(int)>& signal_of = nullptr) {
  return io.RunBlocking([](int n, const auto& make_one,
                           const auto& signal_for) -> Task<std::vector<Result<QueryResult>>> {
    std::vector<std::optional<Result<QueryResult>>> slots(n);
    int remaining = n;
    std::function<void(bool)> all_done;
    auto store = [](Task<Result<QueryResult>> task,
                    std::optional<Result<QueryResult>>& slot) -> Task<void> {
      slot.emplace(co_await std::move(task));
    };
    for (int i = 0; i < n; ++i) {
      Task<void> stored = store(make_one(i), slots[i]);
      if (signal_for) stored.SetCancellation(signal_for(i));
      Spawn(std::move(stored), [&remaining, &all_done](std::exception_ptr) {
        if (--remaining == 0 && all_done) all_done(true);
      });
    }
    if (remaining > 0) {
      co_await AwaitCallback<bool>([&all_done](auto resume) { all_done = std::move(resume); });
    }
    std::vector<Result<QueryResult>> results;
    for (auto& slot : slots) results.push_back(std::move(*slot));
    co_return results;
  }(count, make, signal_of));
}

}  // namespace tarnwick::db
