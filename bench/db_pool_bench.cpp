// Load through the database pool: io threads x clients per thread, each client sending one
// statement after another for a fixed time, like a closed-loop HTTP load would. Prints one line:
// pool size, prepare mode, pipeline depth, workload, statements per second, failures, and the CPU
// time per statement of this process and of the PostgreSQL server whose postmaster is PG_PID.
//
//   db_pool_bench HOST PORT USER DBNAME SECONDS THREADS CLIENTS POOL_SIZE PREPARE(0|1) read|write
//                 [PIPELINE_DEPTH [PG_PID]]
//
// Needs the table bench_items, which bench/db_pool.sh creates.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>  // before Asio
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "db/database.h"
#include "runtime/io_runtime.h"

namespace tarnwick {
namespace {

constexpr std::string_view kRead =
    "SELECT id, title, description, completed, user_id, created_at, updated_at FROM bench_items "
    "WHERE id = $1";
constexpr std::string_view kWrite =
    "UPDATE bench_items SET title = COALESCE(NULLIF($2, ''), title), completed = $3, "
    "updated_at = NOW() WHERE id = $1 RETURNING id, title, description, completed, user_id, "
    "created_at, updated_at";
constexpr int kRows = 10000;

struct Counters {
  std::atomic<long long> done{0};
  std::atomic<long long> failed{0};
};

Task<void> Client(const db::Database& db, bool write, unsigned seed,
                  std::chrono::steady_clock::time_point end, Counters& counters) {
  unsigned state = seed;
  while (std::chrono::steady_clock::now() < end) {
    state = state * 1103515245u + 12345u;
    const std::string id = std::to_string(1 + (state >> 8) % kRows);
    std::vector<std::string_view> params{id};
    if (write) params = {id, "", (state & 1) != 0 ? "true" : "false"};
    auto result = co_await db.Query(write ? kWrite : kRead, params);
    (result ? counters.done : counters.failed).fetch_add(1, std::memory_order_relaxed);
  }
}

// All clients of one io thread; finishes when the last of them does.
Task<void> Clients(const db::Database& db, bool write, int count, int thread,
                   std::chrono::steady_clock::time_point end, Counters& counters) {
  int remaining = count;
  std::function<void(bool)> all_done;
  for (int i = 0; i < count; ++i) {
    Spawn(Client(db, write, static_cast<unsigned>(thread * 7919 + i), end, counters),
          [&remaining, &all_done](std::exception_ptr) {
            if (--remaining == 0 && all_done) all_done(true);
          });
  }
  if (remaining > 0) {
    co_await AwaitCallback<bool>([&all_done](auto resume) { all_done = std::move(resume); });
  }
}

// CPU seconds used so far by this process.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by process `pid` and its children (a postmaster and its backends);
// 0 when `pid` is 0.
double ServerCpuSeconds(long pid) {
  if (pid == 0) return 0;
  long long ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    const long self = std::atol(entry.path().filename().c_str());
    if (self != pid && parent != pid) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Main(int argc, char** argv) {
  if (argc < 11 || argc > 13) {
    std::fprintf(stderr,
                 "usage: db_pool_bench HOST PORT USER DBNAME SECONDS THREADS CLIENTS POOL_SIZE "
                 "PREPARE read|write [PIPELINE_DEPTH [PG_PID]]\n");
    return 2;
  }
  const db::ConnectionSettings settings{
      .host = argv[1], .port = argv[2], .user = argv[3], .password = "", .dbname = argv[4]};
  const int seconds = std::atoi(argv[5]);
  const int threads = std::atoi(argv[6]);
  const int clients = std::atoi(argv[7]);
  const db::PoolOptions options{.connections_per_thread = std::atoi(argv[8]),
                                .prepare_statements = std::atoi(argv[9]) != 0,
                                .pipeline_depth = argc > 11 ? std::atoi(argv[11]) : 8};
  const long server_pid = argc > 12 ? std::atol(argv[12]) : 0;
  const bool write = std::string_view(argv[10]) == "write";

  auto opened = db::Open("postgres", settings, options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  std::shared_ptr<db::Database> db = *opened;
  std::vector<std::unique_ptr<runtime::IoThread>> io;
  for (int i = 0; i < threads; ++i) {
    io.push_back(std::make_unique<runtime::IoThread>());
    io.back()->Start();
  }
  Counters counters;
  // A short warm-up opens the connections, so that connecting is not counted as load.
  for (int pass = 0; pass < 2; ++pass) {
    counters.done = 0;
    counters.failed = 0;
    const double own_cpu = OwnCpuSeconds();
    const double server_cpu = ServerCpuSeconds(server_pid);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + (pass == 0 ? std::chrono::seconds(1) : std::chrono::seconds(seconds));
    std::vector<std::future<void>> running;
    for (int i = 0; i < threads; ++i) {
      running.push_back(std::async(std::launch::async, [&, i] {
        io[i]->RunBlocking(Clients(*db, write, clients, i, end, counters));
      }));
    }
    for (auto& thread : running) thread.get();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 1) {
      const double done = static_cast<double>(std::max(1LL, counters.done.load()));
      std::printf(
          "pool=%d prepare=%d pipeline=%d %s threads=%d clients=%d: %.0f statements/s, %lld "
          "failed, CPU us/statement: pool %.1f, PostgreSQL %.1f\n",
          options.connections_per_thread, options.prepare_statements ? 1 : 0,
          options.pipeline_depth, write ? "write" : "read", threads, clients,
          static_cast<double>(counters.done) / elapsed, counters.failed.load(),
          (OwnCpuSeconds() - own_cpu) * 1e6 / done,
          (ServerCpuSeconds(server_pid) - server_cpu) * 1e6 / done);
    }
  }
  db.reset();
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::Main(argc, argv); }
