#pragma once

// The connections of one io thread. Internal to the database layer: callers use Database.
#include <coroutine>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <utility>  // before Asio
#include <vector>

#include <boost/asio/io_context.hpp>

#include "db/connection.h"
#include "db/database.h"
#include "utils/error.h"
#include "utils/task.h"

namespace tarnwick::db {

// Every member runs on the thread of `io`, so nothing here is locked. Up to `size` connections
// exist at once, counting those still connecting; statements beyond that wait in arrival order.
class Pool {
 public:
  Pool(boost::asio::io_context& io, ConnectionSettings settings, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] Task<Result<QueryResult>> Run(std::string_view sql,
                                              std::span<const std::string_view> params);

 private:
  // A statement waiting for a connection. It is handed either an idle connection or the right
  // to open one (its slot is then already counted).
  struct Waiter {
    std::coroutine_handle<> handle;
    std::unique_ptr<Connection> connection;
  };
  struct WaitTurn;
  class Lease;

  [[nodiscard]] Task<Result<std::unique_ptr<Connection>>> Acquire();
  // Takes back a connection after its statement, or a slot (nullptr) that holds none.
  void Release(std::unique_ptr<Connection> connection);
  void Wake(Waiter& waiter);

  boost::asio::io_context& io_;
  const ConnectionSettings settings_;
  const PoolOptions options_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  std::deque<Waiter*> waiters_;
  int slots_ = 0;  // connections idle, busy or being opened
};

}  // namespace tarnwick::db
