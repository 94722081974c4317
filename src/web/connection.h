#pragma once

// Internal to the web layer: brings in Asio.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/router.h"
#include "web/site.h"

namespace tarnwick::web {

class MemoryStream;

// Sockets bound to a concrete io_context executor: no type-erased executor on the hot path.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The most one read from a client asks for.
inline constexpr std::size_t kReadSize = 16 * 1024;

// The time limits of a connection's phases; zero switches one off.
struct TimeLimits {
  std::chrono::milliseconds header{0};  // the request line and headers
  std::chrono::milliseconds body{0};    // the body, once the headers are in
  std::chrono::milliseconds write{0};   // an answer, counted as time without progress
  std::chrono::milliseconds idle{0};    // a kept-alive connection between requests
};

// How long, and for how many bytes, a connection refused before its whole request was read keeps
// reading after the answer: closing with unread input makes the kernel send a reset, which can
// destroy the answer before its client has read it.
struct LingerLimits {
  std::chrono::milliseconds time{2000};
  std::size_t bytes = 8u << 20;
};

class WriteBudget;

// What every connection of one server is given, and only reads: the routes to dispatch to,
// whether the request log is coloured, the time limits, what is served besides the routes, the
// lingering close, the memory budget of answers that wait for their clients (none for ServeBytes)
// and the cap on connections (0 for none).
struct ConnectionConfig {
  const Router& router;
  bool colors = false;
  TimeLimits limits;
  Site site;
  LingerLimits linger{};
  WriteBudget* write_budget = nullptr;
  std::size_t max_connections = 0;
  // Request log lines as JSON objects, with request ids echoed on the answers.
  bool json_log = false;
};

// A graceful stop as the connections see it, shared by those of every io thread.
struct GracefulStop {
  // Set once when the server starts to stop: answers go out with "Connection: close".
  std::atomic<bool> draining{false};
  // Set a moment later: idle connections close.
  std::atomic<bool> closing_idle{false};
  // The connections alive; the stop is over when none are left.
  std::atomic<std::size_t> open_connections{0};
};

// Every connection of one io thread, so that a graceful stop can reach the idle ones. Touched on
// that thread only.
class ConnectionList {
 public:
  class Member {
   public:
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   protected:
    explicit Member(ConnectionList* list) : list_(list) {
      if (list_ == nullptr) return;
      next_ = list_->head_;
      if (next_ != nullptr) next_->previous_ = this;
      list_->head_ = this;
    }
    virtual ~Member() {
      if (list_ == nullptr) return;
      (previous_ != nullptr ? previous_->next_ : list_->head_) = next_;
      if (next_ != nullptr) next_->previous_ = previous_;
    }
    // Called on the connection's thread when the server starts to stop.
    virtual void Drain() = 0;
    // Closes the connection to make room for another: it waits for a request (MarkIdle).
    virtual void MakeRoom() = 0;

    // The connection waits for the first byte of a request from now on, behind every connection
    // of its thread that waited already; MarkBusy: a request has begun. A count, not a clock.
    void MarkIdle() noexcept {
      if (list_ != nullptr) idle_since_ = ++list_->idle_clock_;
    }
    void MarkBusy() noexcept { idle_since_ = 0; }
    // Closes the connection of this thread that has waited longest for a request; false when
    // none waits.
    bool CloseLongestIdleBesideMe() { return list_ != nullptr && list_->CloseLongestIdle(1) > 0; }

   private:
    friend class ConnectionList;
    ConnectionList* list_;
    Member* previous_ = nullptr;
    Member* next_ = nullptr;
    std::uint64_t idle_since_ = 0;  // 0 while not idle
  };

  void DrainAll() {
    // Drain() only cancels a pending read; no member leaves the list from inside it.
    for (Member* member = head_; member != nullptr; member = member->next_) member->Drain();
  }

  // Closes up to `count` of the connections waiting for a request, those that have waited longest
  // first, to make room for new ones; returns how many. Like Drain(), MakeRoom() only cancels a
  // read, and the connections leave the list later.
  std::size_t CloseLongestIdle(std::size_t count);

 private:
  Member* head_ = nullptr;
  std::uint64_t idle_clock_ = 0;
};

// Serves an accepted client until the connection ends; `peer` is the address the accept gave.
// The connection joins `list`, its io thread's.
boost::asio::awaitable<void> ServeConnection(Socket socket, boost::asio::ip::tcp::endpoint peer,
                                             const ConnectionConfig& config, GracefulStop& stop,
                                             ConnectionList* list);

// The same over memory, for ServeBytes: no list, and no watch on the client while a chain runs
// (the end of the input is where its requests end, not a client going away).
boost::asio::awaitable<void> ServeMemory(MemoryStream stream, const ConnectionConfig& config,
                                         GracefulStop& stop);

}  // namespace tarnwick::web
