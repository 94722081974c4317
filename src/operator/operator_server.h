#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"
#include "runtime/task.h"

namespace tarnwick::metrics {

struct OperatorOptions {
  // How long /readyz waits for the readiness probe before answering 503.
  std::chrono::milliseconds ready_timeout{1000};
  // /readyz answers 503 once a statement has waited this long for a database connection.
  std::chrono::milliseconds ready_max_wait{1000};
  // Reading a request, writing its answer and waiting for the next one, each.
  std::chrono::milliseconds io_timeout{10000};
  // The rendered page of the API document, and the file it was to be read from.
  std::optional<std::string> docs_page;
  std::string docs_file;
  // Connections at once; at the cap, the one that has waited longest for its request is closed
  // to make room for a new one.
  std::size_t max_connections = 64;
};

// The options above, overridden by TARNWICK_READY_TIMEOUT, TARNWICK_READY_MAX_WAIT and
// TARNWICK_METRICS_TIMEOUT (seconds, fractions allowed; zero or less keeps the default) and
// TARNWICK_METRICS_MAX_CONNECTIONS; the page is index.html of TARNWICK_DOCS_DIR (default
// /usr/share/tarnwick/docs), read now, and none when it cannot be.
[[nodiscard]] OperatorOptions OperatorOptionsFromEnvironment();

// Whether `address` is one the listener can bind ("host:port", ":port"); the error says what is
// wrong, as Start would.
[[nodiscard]] Status CheckListenAddress(std::string_view address);

// The operators' listener, on a port and an io thread of its own, apart from the API: no route,
// handler, log line or limit of the API server is shared with it.
//   GET /metrics  the registry's exposition (text format 0.0.4)
//   GET /healthz  200 while the process serves
//   GET /readyz   200 when the probe succeeds within ready_timeout; 503 when it fails, runs out
//                 of time, or once BeginStop() has been called; the body says which
//   GET /openapi.yaml  the API document built into the binary
//   GET /docs     its rendered page (docs_page); 404 when that is not installed
// HEAD is answered like GET; other methods get 405, other paths 404. Nothing is logged.
class OperatorServer {
 public:
  // Runs on the listener's io thread (a runtime::IoThread: the database can be queried from it).
  using Probe = std::function<Task<Status>()>;

  OperatorServer(const Registry& registry, Probe probe, OperatorOptions options);
  ~OperatorServer();  // stops the io thread; open connections are dropped
  OperatorServer(const OperatorServer&) = delete;
  OperatorServer& operator=(const OperatorServer&) = delete;

  // Binds `address` ("host:port"; ":port" is every local address) and starts serving; returns
  // the bound port. The error names the address: "listen tcp :9464: bind: Address already in use".
  [[nodiscard]] Result<std::uint16_t> Start(std::string_view address);

  // The descriptors the listener may hold at most: its connections, its own database pool
  // (`pool_size`), its listening socket, spare descriptor and io thread.
  [[nodiscard]] static std::size_t DescriptorsAtMost(const OperatorOptions& options,
                                                     std::size_t pool_size) noexcept {
    return options.max_connections + pool_size + 8;
  }

  // The process has begun to stop: /readyz answers 503 from now on.
  void BeginStop() noexcept { stopping_.store(true, std::memory_order_relaxed); }

 private:
  struct State;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::metrics
