#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/context.h"

namespace tarnwick::web {

enum class Mode { kDebug, kRelease, kTest };

// Reads TARNWICK_MODE once; unset or empty is debug. Any other value stops the process with
// "panic: ..." and exit status 2. Called first thing in main, before the banner.
void InitModeFromEnvironment();
[[nodiscard]] Mode CurrentMode() noexcept;
void SetMode(Mode mode) noexcept;

// Reads the HTTP server's optional settings (io threads, time limits) once, so that a value that
// does not parse is recorded as a bad setting before anything starts.
void ReadServerSettings();

// Whether `address` is one the engine can listen on ("host:port", ":port"); the error names what
// is wrong, as listening would.
[[nodiscard]] Status CheckListenAddress(std::string_view address);

class Engine;

// Descriptors the rest of the process may hold beside the API's connections, which the default
// cap on connections leaves free: `per_io_thread` for each io thread (its database pool) and
// `besides` for the rest (the operators' listener and its pool).
struct DescriptorReserve {
  std::size_t per_io_thread = 0;
  std::size_t besides = 0;
};

// Routes under a path prefix. Every route gets the engine's global handlers first.
class RouterGroup {
 public:
  // Registers `handlers` for `method` at prefix + `relative_path`. `last_handler_name` names the
  // endpoint handler in the debug route line.
  void Handle(std::string_view method, std::string_view relative_path,
              std::string_view last_handler_name, std::vector<HandlerFunc> handlers);
  void GET(std::string_view path, std::string_view name, std::vector<HandlerFunc> handlers) {
    Handle("GET", path, name, std::move(handlers));
  }
  void POST(std::string_view path, std::string_view name, std::vector<HandlerFunc> handlers) {
    Handle("POST", path, name, std::move(handlers));
  }
  void PUT(std::string_view path, std::string_view name, std::vector<HandlerFunc> handlers) {
    Handle("PUT", path, name, std::move(handlers));
  }
  void DELETE(std::string_view path, std::string_view name, std::vector<HandlerFunc> handlers) {
    Handle("DELETE", path, name, std::move(handlers));
  }

 private:
  friend class Engine;
  RouterGroup(Engine& engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  Engine& engine_;
  std::string prefix_;
};

// The HTTP engine: router, global handlers (request logger, recovery handler) and listener.
class Engine {
 public:
  // An engine with the request logger and the recovery handler installed; in debug mode writes
  // the two start-up warnings.
  [[nodiscard]] static std::unique_ptr<Engine> New();
  virtual ~Engine() = default;

  [[nodiscard]] virtual RouterGroup& Group(std::string_view prefix) = 0;

  // Reads what is served besides the routes: the files of TARNWICK_WEB_ROOT on paths outside
  // every group's prefix, and the origins of TARNWICK_CORS_ORIGINS. After the routes are
  // registered, before Start. Fails when the web root cannot be read.
  [[nodiscard]] virtual Status LoadSite() { return {}; }

  // Serves HTTP/1.1 on `address` (":8080" = every local address) until the process ends.
  // Returns only when listening fails, with the listener's error text
  // ("listen tcp :8080: bind: Address already in use"), or after Stop().
  [[nodiscard]] virtual Status Run(std::string_view address) = 0;

  // Binds `address` and serves on the io threads without blocking; returns the bound port
  // (":0" picks a free one). Routes must all be registered before. For tests and tools.
  [[nodiscard]] virtual Result<std::uint16_t> Start(std::string_view address) = 0;
  // After Start: blocks until Stop().
  virtual void Wait() {}
  // Closes the listener and every connection and joins the io threads; Run then returns.
  virtual void Stop() = 0;
  // A graceful stop, begun without blocking: the listener closes at once and requests are
  // answered with "Connection: close"; CloseIdleConnections() then closes the connections that
  // wait for a request, and OpenConnections() falls to zero as the rest are answered. An engine
  // without connections of its own just stops.
  virtual void Shutdown() { Stop(); }
  virtual void CloseIdleConnections() {}
  [[nodiscard]] virtual std::size_t OpenConnections() const { return 0; }
  // Before Run or Start: what the default cap on connections leaves for the rest of the process.
  virtual void ReserveDescriptors(DescriptorReserve /*reserve*/) {}

 protected:
  friend class RouterGroup;
  // RouterGroup's constructor is private to keep groups tied to an engine; implementations make
  // theirs through this.
  [[nodiscard]] static std::unique_ptr<RouterGroup> NewGroup(Engine& engine, std::string prefix) {
    return std::unique_ptr<RouterGroup>(new RouterGroup(engine, std::move(prefix)));
  }
  virtual void AddRoute(std::string_view method, std::string path, std::string_view last_name,
                        std::vector<HandlerFunc> handlers) = 0;
};

}  // namespace tarnwick::web
