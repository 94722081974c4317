#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "web/engine.h"
#include "web/router.h"
#include "web/site.h"

namespace tarnwick::web {

// The HTTP/1.x server under the engine: a listener, io threads and one coroutine per connection
// that reads requests, runs their chains with the request logger and the recovery handler around
// them, and writes the answers (listener.h, connection.h). Beast and Asio stay out of this header.
class HttpServer {
 public:
  // `router` and what `site` points to must outlive the server and are only read from here on;
  // `reserve` is what the default cap on connections leaves for the rest of the process.
  HttpServer(const Router& router, bool colors, Site site = {}, DescriptorReserve reserve = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` ("host:port"; an empty host means every local address), starts the io
  // threads and returns the bound port. The error text names the address and the system's
  // reason: "listen tcp :8080: bind: Address already in use".
  [[nodiscard]] Result<std::uint16_t> Start(std::string_view address);

  // Starts a graceful stop and returns at once: the listening socket closes, and every answer
  // from now on goes out with "Connection: close". CloseIdleConnections() then closes the
  // connections waiting for a request (also those that have not sent a byte yet), and
  // OpenConnections() falls to zero as the requests in flight are answered.
  void Shutdown();
  void CloseIdleConnections();
  [[nodiscard]] std::size_t OpenConnections() const;

  // Stops the io threads; open connections are dropped.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::web
