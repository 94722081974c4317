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
#include "base/setting.h"
#include "runtime/io_runtime.h"
#include "web/connection.h"
#include "web/listener.h"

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

}  // namespace

struct HttpServer::State {
  State(const Router& router, bool colors, Site site) : config{router, colors, {}, site} {}

  ConnectionConfig config;
  GracefulStop stop;
  // One per io thread; declared before the threads, whose connections unlink themselves.
  std::vector<std::unique_ptr<ConnectionList>> connections;
  Acceptor* acceptor = nullptr;  // the accept loop's; touched on the accepting thread only
  std::vector<std::unique_ptr<runtime::IoThread>> threads;
};

HttpServer::HttpServer(const Router& router, bool colors, Site site)
    : state_(std::make_unique<State>(router, colors, site)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::uint16_t> HttpServer::Start(std::string_view address) {
  if (!state_->threads.empty())
    return Fail("listen tcp " + std::string(address) + ": already serving");
  auto where = ParseListenAddress(address);
  if (!where) return std::unexpected(where.error());
  state_->config.limits = LimitsFromEnvironment();
  state_->stop.draining = false;
  state_->stop.closing_idle = false;

  std::vector<std::unique_ptr<runtime::IoThread>> threads;
  std::vector<AcceptTarget> targets;
  state_->connections.clear();
  for (std::size_t i = IoThreadCount(); i > 0; --i) {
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
  state_->stop.draining.store(true, std::memory_order_relaxed);
  State* state = state_.get();
  // The accept loop, woken, takes what is queued and closes the socket.
  asio::post(state->threads.front()->context(), [state] {
    ErrorCode ignored;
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
  for (auto& thread : threads) thread->context().stop();
  // The accepting thread goes first: a pending accept holds a socket made for another thread's
  // io_context, which must still exist when that accept is destroyed.
  for (auto& thread : threads) thread.reset();
  threads.clear();
}

}  // namespace tarnwick::web
