// What the metrics hooks cost a request, apart from everything else: nanoseconds per call of the
// request hook (route, method, status, duration) and of the statement hook (statement text,
// outcome, duration), with counting switched on, on one thread as an io thread calls them. A
// read_one request makes one of each; its server CPU is some 40 us (bench/run.sh, read_one),
// so the figures here, divided by that, bound the hooks' share of it.
//
//   metrics_hooks [CALLS]   prints "request_hook_ns=N statement_hook_ns=M calls=C"
//
// Build (Release objects of build-bench/), from the project root, on one line:
//   g++ -O2 -std=c++23 -Isrc bench/metrics_hooks.cpp build-bench/src/metrics/libtarnwick_metrics.a
//       build-bench/src/utils/libtarnwick_utils.a -o metrics_hooks
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/instruments.h"

int main(int argc, char** argv) {
  namespace metrics = tarnwick::metrics;
  const long calls = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  metrics::Enable();
  constexpr std::string_view kSql =
      "SELECT id, title, description, completed, user_id, created_at, updated_at FROM mst_todos "
      "WHERE id = $1";
  using Clock = std::chrono::steady_clock;
  const auto took = std::chrono::microseconds(350);

  auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    metrics::CountRequest("/api/v1/todos/:id", "GET", i % 64 == 0 ? 404 : 200, took);
  }
  const double request_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;

  start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    metrics::CountStatement(kSql, metrics::Outcome::kOk, took);
  }
  const double statement_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;

  std::printf("request_hook_ns=%.1f statement_hook_ns=%.1f calls=%ld\n", request_ns, statement_ns,
              calls);
  std::fputs(metrics::Global().Scrape().find("tarnwick_http_requests_total") != std::string::npos
                 ? ""
                 : "the hooks counted nothing\n",
             stderr);
  return 0;
}
