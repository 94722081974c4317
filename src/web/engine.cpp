/*
 * Implements the engine that ties the router, the optional site files and CORS policy, and the
 * HTTP server together, and holds the process-wide mode. Groups join their prefix to each path and
 * register it through AddRoute; LoadSite then uses the collected prefixes, and the first Start
 * builds the server from all of it. Run is Start followed by Wait, which sleeps until Stop sets a
 * flag. A mutex guards that flag, and Start and Shutdown take it too because they may run on
 * different threads.
 */
#include "web/engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "web/cors.h"
#include "web/debug_print.h"
#include "web/http_server.h"
#include "web/request_log.h"
#include "web/router.h"
#include "web/static_files.h"

namespace tarnwick::web {
namespace {

std::atomic<Mode> current_mode{Mode::kDebug};

// Pads on the right; text longer than the width is kept whole, so a long path only shifts the rest
// of its line.
void AppendPadded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// "/api/v1" + "/todos": exactly one "/" between the two; an empty relative path is the prefix.
std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string path(prefix);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (relative.front() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

class EngineImpl final : public Engine {
 public:
  EngineImpl() : colors_(StdoutWantsColors()) {}
  // Stops the server while the router, files and policy it was given still exist.
  ~EngineImpl() override { Stop(); }

  RouterGroup& Group(std::string_view prefix) override {
    groups_.push_back(NewGroup(*this, std::string(prefix)));
    // LoadSite passes these on to keep files off the groups' paths, so a group made after it is
    // not taken into account.
    prefixes_.emplace_back(prefix);
    return *groups_.back();
  }

  Status LoadSite() override {
    auto files = StaticFilesFromEnvironment(prefixes_);
    if (!files) return Fail(std::move(files).error());
    files_ = std::move(*files);
    cors_ = CorsPolicyFromEnvironment();
    if (files_) {
      DebugPrint("Serving " + std::to_string(files_->Count()) + " files (" +
                 std::to_string(files_->Bytes()) + " bytes) of the web root");
    }
    return {};
  }

  Status Run(std::string_view address) override {
    auto port = Start(address);
    if (!port) return std::unexpected(port.error());
    Wait();
    return {};
  }

  void Wait() override {
    std::unique_lock lock(mutex_);
    // The flag covers spurious wake-ups and a Stop that came before the wait: either way the
    // condition is tested again under the lock.
    stopped_cv_.wait(lock, [this] { return stopped_; });
  }

  Result<std::uint16_t> Start(std::string_view address) override {
    DebugPrint("Listening and serving HTTP on " + std::string(address));
    // Under the lock as a whole: a stop signal's thread may call Shutdown at any time.
    std::lock_guard lock(mutex_);
    // Built once and reused by later calls. The site holds pointers into files_ and cors_, so what
    // LoadSite and ReserveDescriptors set has to be in place before the first Start.
    if (!server_) {
      server_ = std::make_unique<HttpServer>(
          router_, colors_,
          Site{.files = files_ ? &*files_ : nullptr, .cors = cors_ ? &*cors_ : nullptr}, reserve_);
    }
    auto port = server_->Start(address);
    if (!port) {
      DebugPrint("[ERROR] " + port.error().message, stderr);
      return port;
    }
    // Cleared only once listening has succeeded, so that Wait blocks again after an earlier Stop.
    stopped_ = false;
    return port;
  }

  void Shutdown() override {
    std::lock_guard lock(mutex_);
    // Leaves stopped_ alone: Run and Wait go on blocking until Stop is called. Before the first
    // Start there is no server and nothing happens.
    if (server_) server_->Shutdown();
  }
  void CloseIdleConnections() override {
    std::lock_guard lock(mutex_);
    if (server_) server_->CloseIdleConnections();
  }
  [[nodiscard]] std::size_t OpenConnections() const override {
    std::lock_guard lock(mutex_);
    return server_ ? server_->OpenConnections() : 0;
  }

  void ReserveDescriptors(DescriptorReserve reserve) override { reserve_ = reserve; }

  void Stop() override {
    if (server_) server_->Stop();
    std::lock_guard lock(mutex_);
    // Set under the lock, so a waiter cannot test the flag, miss the notification and then sleep
    // for good.
    stopped_ = true;
    stopped_cv_.notify_all();
  }

 protected:
  void AddRoute(std::string_view method, std::string path, std::string_view last_name,
                std::vector<HandlerFunc> handlers) override {
    // The request logger and the recovery handler run ahead of every route's own handlers.
    std::size_t count = handlers.size() + 2;
    std::string error;
    // A route the router refuses ends in a panic with the router's text. The handlers are moved
    // away here, which is why they were counted above.
    if (router_.Add(method, path, std::move(handlers), error) == nullptr) Panic(error);
    if (CurrentMode() != Mode::kDebug) return;
    std::string line;
    AppendPadded(line, method, 6);
    line.push_back(' ');
    AppendPadded(line, path, 25);
    line.append(" --> ").append(last_name).append(" (").append(std::to_string(count));
    line.append(" handlers)");
    DebugPrint(line);
  }

 private:
  Router router_;
  bool colors_;
  DescriptorReserve reserve_;
  std::deque<std::unique_ptr<RouterGroup>> groups_;
  std::vector<std::string> prefixes_;  // the groups', where no file is served
  std::optional<StaticFiles> files_;
  std::optional<CorsPolicy> cors_;
  std::unique_ptr<HttpServer> server_;  // after router_: destroyed first
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace

void InitModeFromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called first in main, before any thread exists
  const char* value = std::getenv("TARNWICK_MODE");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty one
  // and means debug. The match is exact: "Release" panics.
  std::string_view mode = value == nullptr ? std::string_view() : std::string_view(value);
  if (mode.empty() || mode == "debug") {
    SetMode(Mode::kDebug);
  } else if (mode == "release") {
    SetMode(Mode::kRelease);
  } else if (mode == "test") {
    SetMode(Mode::kTest);
  } else {
    Panic("TARNWICK_MODE unknown: " + std::string(mode) + " (available mode: debug release test)");
  }
}

// Relaxed order is enough, since the mode is a lone value that publishes no other data.
Mode CurrentMode() noexcept { return current_mode.load(std::memory_order_relaxed); }

void SetMode(Mode mode) noexcept { current_mode.store(mode, std::memory_order_relaxed); }

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         std::string_view last_handler_name, std::vector<HandlerFunc> handlers) {
  engine_.AddRoute(method, JoinPaths(prefix_, relative_path), last_handler_name,
                   std::move(handlers));
}

std::unique_ptr<Engine> Engine::New() {
  // DebugPrint checks the mode at the time of the call, so the mode has to be set before New for
  // these warnings to be left out.
  DebugPrint(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  DebugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport TARNWICK_MODE=release\n"
      " - using code:\tweb::SetMode(web::Mode::kRelease)\n\n");
  return std::make_unique<EngineImpl>();
}

}  // namespace tarnwick::web
