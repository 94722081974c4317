#include "web/http_server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>  // before Asio: its coroutine support uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/cpus.h"
#include "base/log_format.h"
#include "base/setting.h"
#include "runtime/descriptors.h"
#include "runtime/io_runtime.h"
#include "web/connection.h"
#include "web/cors.h"
#include "web/listener.h"
#include "web/write_budget.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

TimeLimits LimitsFromEnvironment() {
  return TimeLimits{.header = SecondsSetting("TARNWICK_HEADER_TIMEOUT").value_or(60s),
                    .body = SecondsSetting("TARNWICK_BODY_TIMEOUT").value_or(60s),
                    .write = SecondsSetting("TARNWICK_WRITE_TIMEOUT").value_or(60s),
                    .idle = SecondsSetting("TARNWICK_IDLE_TIMEOUT").value_or(75s)};
}

LingerLimits LingerFromEnvironment() {
  LingerLimits linger;
  if (auto time = SecondsSetting("TARNWICK_LINGER_TIMEOUT")) linger.time = *time;
  if (auto mib = PositiveSetting<std::size_t>("TARNWICK_LINGER_MB")) {
    linger.bytes = std::min<std::size_t>(*mib, 1u << 20) << 20;
  }
  return linger;
}

// Descriptors of the process that are neither connections nor a database pool's: standard
// streams, the listening socket and its spare, the stop watcher, files opened now and then.
constexpr std::size_t kProcessDescriptors = 32;
// Each io_context's own (the reactor, its wake-up and its timer).
constexpr std::size_t kIoThreadDescriptors = 4;

// TARNWICK_MAX_CONNECTIONS, or what the descriptor limit leaves after the reserve (at least a
// quarter of it); 0, no cap, when the process has no limit.
std::size_t MaxConnections(std::size_t io_threads, DescriptorReserve reserve) {
  if (auto cap = PositiveSetting<std::size_t>("TARNWICK_MAX_CONNECTIONS")) return *cap;
  const std::size_t limit = runtime::DescriptorLimit();
  if (limit == 0) return 0;
  const std::size_t held = kProcessDescriptors + reserve.besides +
                           io_threads * (kIoThreadDescriptors + reserve.per_io_thread);
  return std::max(limit / 4, limit > held ? limit - held : 0);
}

}  // namespace

void ReadServerSettings() {
  static_cast<void>(IoThreadCount());
  static_cast<void>(LimitsFromEnvironment());
  static_cast<void>(LingerFromEnvironment());
  static_cast<void>(WriteBudgetFromEnvironment());
  static_cast<void>(PositiveSetting<std::size_t>("TARNWICK_MAX_CONNECTIONS"));
  // What LoadSite reads, but for the files themselves.
  static_cast<void>(CorsPolicyFromEnvironment());
  static_cast<void>(PositiveSetting<std::uint64_t>("TARNWICK_WEB_ROOT_MAX_BYTES"));
}

Status CheckListenAddress(std::string_view address) {
  auto where = ParseListenAddress(address);
  if (!where) return std::unexpected(std::move(where).error());
  return {};
}

struct HttpServer::State {
  State(const Router& router, bool colors, Site site, DescriptorReserve descriptors)
      : config{router, colors, {}, site}, reserve(descriptors) {}

  ConnectionConfig config;
  DescriptorReserve reserve;
  std::unique_ptr<WriteBudget> write_budget;  // made at the start, with its limit
  GracefulStop stop;
  // One per io thread; declared before the threads, whose connections unlink themselves.
  std::vector<std::unique_ptr<ConnectionList>> connections;
  Acceptor* acceptor = nullptr;  // the accept loop's; touched on the accepting thread only
  // Empty means not serving; Start, Shutdown, CloseIdleConnections and Stop all rely on that.
  std::vector<std::unique_ptr<runtime::IoThread>> threads;
};

HttpServer::HttpServer(const Router& router, bool colors, Site site, DescriptorReserve reserve)
    : state_(std::make_unique<State>(router, colors, site, reserve)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::uint16_t> HttpServer::Start(std::string_view address) {
  if (!state_->threads.empty())
    return Fail("listen tcp " + std::string(address) + ": already serving");
  auto where = ParseListenAddress(address);
  if (!where) return std::unexpected(where.error());
  state_->config.limits = LimitsFromEnvironment();
  state_->config.linger = LingerFromEnvironment();
  state_->write_budget = std::make_unique<WriteBudget>(WriteBudgetFromEnvironment());
  state_->config.write_budget = state_->write_budget.get();
  const std::size_t io_threads = IoThreadCount();
  state_->config.max_connections = MaxConnections(io_threads, state_->reserve);
  state_->config.json_log = JsonLogs();
  state_->stop.draining = false;
  state_->stop.closing_idle = false;

  std::vector<std::unique_ptr<runtime::IoThread>> threads;
  std::vector<AcceptTarget> targets;
  state_->connections.clear();
  for (std::size_t i = io_threads; i > 0; --i) {
    threads.push_back(std::make_unique<runtime::IoThread>());
    state_->connections.push_back(std::make_unique<ConnectionList>());
    targets.push_back(AcceptTarget{&threads.back()->context(), state_->connections.back().get()});
  }
  Acceptor acceptor(threads.front()->context());
  if (auto listening = Listen(acceptor, *where, address); !listening) {
    return std::unexpected(listening.error());
  }
  ErrorCode ec;
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return Fail("listen tcp " + std::string(address) + ": getsockname: " + ec.message());

  asio::co_spawn(threads.front()->context(),
                 AcceptLoop(std::move(acceptor), std::move(targets), state_->config, state_->stop,
                            state_->acceptor),
                 asio::detached);
  for (auto& thread : threads) thread->Start();
  state_->threads = std::move(threads);
  return port;
}

void HttpServer::Shutdown() {
  if (!state_ || state_->threads.empty()) return;
  // Set before the cancel is posted: the woken accept loop takes the queued connections only if it
  // sees this flag.
  state_->stop.draining.store(true, std::memory_order_relaxed);
  State* state = state_.get();
  // The accept loop, woken, takes what is queued and closes the socket.
  asio::post(state->threads.front()->context(), [state] {
    ErrorCode ignored;
    // Null once the accept loop has ended, as on a second Shutdown().
    if (state->acceptor != nullptr) state->acceptor->cancel(ignored);
  });
}

void HttpServer::CloseIdleConnections() {
  if (!state_ || state_->threads.empty()) return;
  state_->stop.draining.store(true, std::memory_order_relaxed);
  state_->stop.closing_idle.store(true, std::memory_order_relaxed);
  State* state = state_.get();
  // Two vectors side by side, hence the index.
  for (std::size_t i = 0; i < state->threads.size(); ++i) {  // NOLINT(modernize-loop-convert)
    // Start fills both vectors in step, so index i pairs a list with the thread that owns it.
    asio::post(state->threads[i]->context(),
               [list = state->connections[i].get()] { list->DrainAll(); });
  }
}

std::size_t HttpServer::OpenConnections() const {
  return state_->stop.open_connections.load(std::memory_order_relaxed);
}

void HttpServer::Stop() {
  if (!state_) return;
  auto& threads = state_->threads;
  // Every loop is told to stop before the first thread is destroyed, so they wind down side by
  // side rather than one after another.
  for (auto& thread : threads) thread->context().stop();
  // The accepting thread goes first: a pending accept holds a socket made for another thread's
  // io_context, which must still exist when that accept is destroyed.
  for (auto& thread : threads) thread.reset();
  // Drops the null entries left by reset(), which allows a new Start and makes a repeated Stop do
  // nothing.
  threads.clear();
}

}  // namespace tarnwick::web
