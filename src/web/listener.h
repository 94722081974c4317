#pragma once

// Internal to the web layer: brings in Asio.
#include <string_view>
#include <utility>  // before Asio: its coroutine support uses std::exchange
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "web/connection.h"

namespace tarnwick::web {

using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;

// Where "host:port" says to listen. An empty host means every local address.
struct ListenAddress {
  bool every_address = false;
  boost::asio::ip::tcp::endpoint endpoint;
};

// Reads "host:port", "[v6]:port" or ":port"; "localhost" is 127.0.0.1, another name is looked up
// and its first address taken. The error text names the address:
// "listen tcp x:y: invalid port \"y\"", "listen tcp x:y: no such host \"x\"".
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view address);

// Opens, binds and listens; `address` is the text `where` was read from, for the error text
// ("listen tcp :8080: bind: Address already in use").
[[nodiscard]] Status Listen(Acceptor& acceptor, const ListenAddress& where,
                            std::string_view address);

// Where accepted connections go: an io thread and the list of its connections.
struct AcceptTarget {
  boost::asio::io_context* io;
  ConnectionList* connections;
};

// Accepts connections and serves each on the next of `targets` in turn, until the acceptor is
// cancelled or closed; then, once `stop` is draining, takes what the kernel has queued before
// closing. `where` points at the acceptor while the loop runs, for a stop to reach it from the
// accepting thread.
boost::asio::awaitable<void> AcceptLoop(Acceptor acceptor, std::vector<AcceptTarget> targets,
                                        const ConnectionConfig& config, GracefulStop& stop,
                                        Acceptor*& where);

}  // namespace tarnwick::web
