#pragma once

// Internal to the web layer: brings in Asio and Beast.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "runtime/cancellation.h"
#include "runtime/task.h"
#include "web/connection.h"

namespace tarnwick::web {

// Runs a request's handler chain (a Task) from a connection's coroutine. A chain that finishes
// without waiting (the usual case) costs no trip through the io loop. One that waits resumes the
// connection from wherever it finishes; handlers resume on their own io thread (the executor
// contract of the layers below), so nothing here is touched by two threads.
//
// While a chain waits, a real socket is read: what a pipelining client sends next goes into the
// connection's read buffer, and the end of the connection raises the request's cancellation
// signal. `Stream` is the connection's; only a Socket is watched.
//
// A read still pending when the chain finishes, with nothing in the buffer, is not cancelled: it
// is handed over as the first read for the next request (TakeHandedRead), so that a request that
// waited costs no more reads than one that did not. Until it has ended, nothing may touch the
// buffer but that read; DropHandedRead ends it early.
template <class Stream>
class ChainRunner {
 public:
  using ErrorCode = boost::system::error_code;

  ChainRunner(Stream& socket, boost::beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer) {}
  ChainRunner(const ChainRunner&) = delete;
  ChainRunner& operator=(const ChainRunner&) = delete;

  // The signal the chain's Tasks see, lowered for each request.
  [[nodiscard]] CancellationSignal& Cancellation() noexcept { return cancel_; }

  // Runs `task` to its end; returns what escaped it. `last_request` says the client announced
  // this request as its last, which makes the end of its stream no reason to give up on it.
  boost::asio::awaitable<std::exception_ptr> Run(Task<void> task, bool last_request) {
    chain_done_ = false;
    chain_failure_ = nullptr;
    cancel_.Reset();
    last_request_ = last_request;
    task.SetCancellation(&cancel_);
    Spawn(std::move(task), [this](std::exception_ptr failure) {
      chain_failure_ = failure;
      chain_done_ = true;
      if constexpr (kWatchesPeer) {
        if (watching_ && buffer_.size() == 0 && !last_request_ && !peer_eof_ && !gone_) {
          handed_ = Handed::kPending;
        } else if (watching_) {
          ErrorCode ignored;
          socket_.cancel(ignored);
        }
      }
      ResumeWhenSettled();
    });
    if (!chain_done_) {
      if constexpr (kWatchesPeer) Watch();
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) { resume_ = Resumer(std::move(handler)); },
          boost::asio::use_awaitable);
    }
    co_return chain_failure_;
  }

  // Whether a read handed over by the last chain has yet to be taken.
  [[nodiscard]] bool HasHandedRead() const noexcept { return handed_ != Handed::kNone; }

  // Waits for the handed-over read, if it is still pending. Its bytes are in the buffer when it
  // succeeded; returns its error when it failed (cancelled by a time limit or a stop, the end of
  // the stream, a reset).
  boost::asio::awaitable<ErrorCode> TakeHandedRead() {
    if (handed_ == Handed::kPending) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) { read_waiter_ = Resumer(std::move(handler)); },
          boost::asio::use_awaitable);
    }
    handed_ = Handed::kNone;
    co_return std::exchange(handed_error_, ErrorCode{});
  }

  // Cancels a handed-over read and waits until it has ended, so that the buffer and the
  // connection may go.
  boost::asio::awaitable<void> DropHandedRead() {
    if constexpr (kWatchesPeer) {
      if (handed_ == Handed::kPending) {
        ErrorCode ignored;
        socket_.cancel(ignored);
      }
    }
    if (HasHandedRead()) (void)co_await TakeHandedRead();
  }

  // Whether the client ended its stream.
  [[nodiscard]] bool PeerEof() const noexcept { return peer_eof_; }
  // Why the client is taken for gone; set, the connection ends after the request.
  [[nodiscard]] const ErrorCode& Gone() const noexcept { return gone_; }

 private:
  static constexpr bool kWatchesPeer = std::is_same_v<Stream, Socket>;

  // Where the read handed over to the next request stands.
  enum class Handed { kNone, kPending, kFailed };

  // Resumes an awaiting coroutine on its own executor.
  template <class Handler>
  static std::move_only_function<void()> Resumer(Handler handler) {
    return [handler = std::move(handler)]() mutable {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(executor, std::move(handler));
    };
  }

  // The connection goes on once the chain has finished and no read into the buffer is pending,
  // unless that read was handed over to the next request.
  void ResumeWhenSettled() {
    bool settled = !watching_ || handed_ == Handed::kPending;
    if (chain_done_ && settled && resume_) std::exchange(resume_, nullptr)();
  }

  void OnHandedRead(const ErrorCode& ec, std::size_t read) {
    if (ec) {
      handed_ = Handed::kFailed;
      handed_error_ = ec;
    } else {
      buffer_.commit(read);
      handed_ = Handed::kNone;
    }
    if (read_waiter_) std::exchange(read_waiter_, nullptr)();
  }

  void Watch() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (chain_done_ || peer_eof_ || room == 0) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadSize)),
                            [this](const ErrorCode& ec, std::size_t read) {
                              watching_ = false;
                              if (handed_ == Handed::kPending) {
                                OnHandedRead(ec, read);
                                return;
                              }
                              if (!ec) {
                                buffer_.commit(read);
                                Watch();
                              } else if (ec != boost::asio::error::operation_aborted) {
                                PeerEnded(ec);
                              }
                              ResumeWhenSettled();
                            });
  }

  // A reset or a read error means the client is gone. The end of its stream is less clear: a
  // client may shut down its sending side and still wait for the answer. One that said this
  // request is its last (HTTP/1.0 without keep-alive, or "Connection: close") has a reason to,
  // and gets its answer; one that meant to keep the connection has abandoned it.
  void PeerEnded(const ErrorCode& ec) {
    bool eof = ec == boost::asio::error::eof;
    if (eof) peer_eof_ = true;
    if (eof && last_request_) return;
    gone_ = ec;
    cancel_.Raise();
  }

  Stream& socket_;
  boost::beast::flat_buffer& buffer_;
  CancellationSignal cancel_;
  bool chain_done_ = false;
  bool watching_ = false;
  bool last_request_ = false;
  bool peer_eof_ = false;
  ErrorCode gone_;
  Handed handed_ = Handed::kNone;
  ErrorCode handed_error_;
  std::exception_ptr chain_failure_;
  std::move_only_function<void()> resume_;
  std::move_only_function<void()> read_waiter_;
};

}  // namespace tarnwick::web
