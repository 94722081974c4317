#include "web/listener.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

void ServeOn(const AcceptTarget& target, Socket socket, const tcp::endpoint& peer,
             const ConnectionConfig& config, GracefulStop& stop) {
  asio::co_spawn(*target.io,
                 ServeConnection(std::move(socket), peer, config, stop, target.connections),
                 asio::detached);
}

// At a stop, the connections that the kernel has completed but nobody has accepted yet would be
// reset when the listening socket closes, and the requests their clients already sent lost with
// them. They are accepted and served (their answers close them), and only then is the socket
// closed; new ones are refused from there on.
void TakeBacklogAndClose(Acceptor& acceptor, const std::vector<AcceptTarget>& targets,
                         std::size_t& next, const ConnectionConfig& config, GracefulStop& stop) {
  ErrorCode ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    const AcceptTarget& target = targets[next];
    Socket socket(*target.io);
    tcp::endpoint peer;
    acceptor.accept(socket, peer, ec);
    if (ec) break;
    next = (next + 1) % targets.size();
    ServeOn(target, std::move(socket), peer, config, stop);
  }
  acceptor.close(ec);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  auto fail = [&](std::string_view reason) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(reason));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port \"" + std::string(port_text) + "\"");
  }
  ListenAddress result;
  if (host.empty()) {
    result.every_address = true;
    result.endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
    return result;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  ErrorCode parse_error;
  asio::ip::address ip = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) {
    // A name: looked up once, now, at start-up, and the first address found is the one bound.
    asio::io_context io;
    tcp::resolver resolver(io);
    ErrorCode lookup_error;
    const auto found = resolver.resolve(std::string(host), "", lookup_error);
    if (lookup_error || found.empty()) return fail("no such host \"" + std::string(host) + "\"");
    ip = found.begin()->endpoint().address();
  }
  result.endpoint = tcp::endpoint(ip, static_cast<std::uint16_t>(port));
  return result;
}

// ":PORT" takes every local address through one dual-stack IPv6 socket, or IPv4 only where the
// host has no IPv6. SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; a port
// that another socket listens on still fails to bind.
Status Listen(Acceptor& acceptor, const ListenAddress& where, std::string_view address) {
  auto fail = [&](std::string_view step, const ErrorCode& ec) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                ec.message());
  };
  ErrorCode ec;
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = false;
  if (where.every_address) {
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    dual_stack = !ec;
    if (!dual_stack) {
      ErrorCode ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(Acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec == boost::system::errc::address_not_available && dual_stack) {
    // IPv6 switched off at run time: the socket opens but [::] does not bind.
    ErrorCode ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  }
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

// Each socket is created on its target io_context, so the connection never touches another
// thread. The peer's address is taken from the accept itself: a client that resets at once
// leaves a socket that no longer knows it.
asio::awaitable<void> AcceptLoop(Acceptor acceptor, std::vector<AcceptTarget> targets,
                                 const ConnectionConfig& config, GracefulStop& stop,
                                 Acceptor*& where) {
  where = &acceptor;
  struct Forget {
    Acceptor*& where;
    ~Forget() { where = nullptr; }
  } forget{where};
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    AcceptTarget target = targets[next];
    ErrorCode ec;
    tcp::endpoint peer;
    Socket socket = co_await acceptor.async_accept(*target.io, peer,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      if (acceptor.is_open() && stop.draining.load(std::memory_order_relaxed)) {
        TakeBacklogAndClose(acceptor, targets, next, config, stop);
      }
      co_return;
    }
    if (ec) {
      // Running out of descriptors and the like pass; back off instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      StandardLog(stderr, "http: Accept error: " + ec.message() + "; retrying in " +
                              std::to_string(delay.count()) + "ms");
      timer.expires_after(delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (acceptor.is_open() && stop.draining.load(std::memory_order_relaxed)) {
        TakeBacklogAndClose(acceptor, targets, next, config, stop);
      }
      if (!acceptor.is_open()) co_return;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    next = (next + 1) % targets.size();
    ServeOn(target, std::move(socket), peer, config, stop);
    // A stop whose cancel came while this accept's completion was already queued cancelled
    // nothing; with clients that keep connecting, the loop would otherwise accept forever.
    if (stop.draining.load(std::memory_order_relaxed)) {
      TakeBacklogAndClose(acceptor, targets, next, config, stop);
      co_return;
    }
  }
}

}  // namespace tarnwick::web
