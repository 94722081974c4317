#include "db/pool.h"

#include <boost/asio/post.hpp>

namespace tarnwick::db {

struct Pool::WaitTurn {
  Pool& pool;
  Waiter& waiter;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    waiter.handle = handle;
    pool.waiters_.push_back(&waiter);
  }
  void await_resume() const noexcept {}
};

// Gives the connection back when the statement ends, however it ends.
class Pool::Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  ~Lease() { pool_.Release(std::move(connection_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() const noexcept { return connection_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> connection_;
};

Pool::Pool(boost::asio::io_context& io, ConnectionSettings settings, PoolOptions options)
    : io_(io), settings_(std::move(settings)), options_(options) {}

Pool::~Pool() = default;

Task<Result<QueryResult>> Pool::Run(std::string_view sql,
                                    std::span<const std::string_view> params) {
  auto acquired = co_await Acquire();
  if (!acquired) co_return Fail(std::move(acquired).error());
  Lease lease(*this, std::move(*acquired));
  co_return co_await lease->Execute(sql, params, options_.prepare_statements);
}

Task<Result<std::unique_ptr<Connection>>> Pool::Acquire() {
  // The most recently used connection first: it is the least likely to have been closed by the
  // server or a firewall while it sat idle.
  while (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->CheckIdle()) co_return connection;
    --slots_;
  }
  if (slots_ < options_.connections_per_thread) {
    ++slots_;
  } else {
    Waiter waiter;
    co_await WaitTurn{*this, waiter};
    if (waiter.connection) co_return std::move(waiter.connection);
  }
  // No background retries: a failed attempt fails this statement, and its slot moves on to the
  // next waiter, which tries again.
  auto opened = co_await Connection::Open(io_, settings_);
  if (!opened) {
    Release(nullptr);
    co_return Fail(std::move(opened).error());
  }
  co_return std::move(*opened);
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  if (connection && !connection->Usable()) connection.reset();
  if (!waiters_.empty()) {
    Waiter& waiter = *waiters_.front();
    waiters_.pop_front();
    waiter.connection = std::move(connection);  // nullptr: the waiter opens one in this slot
    Wake(waiter);
    return;
  }
  if (connection) {
    idle_.push_back(std::move(connection));
  } else {
    --slots_;
  }
}

void Pool::Wake(Waiter& waiter) {
  // Posted rather than resumed here: Release runs while the previous statement is finishing,
  // and that statement should hand its result back before the next one starts on this stack.
  boost::asio::post(io_, [handle = waiter.handle] { handle.resume(); });
}

}  // namespace tarnwick::db
