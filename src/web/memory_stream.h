#pragma once

// Internal to the web layer: brings in Asio.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace tarnwick::web {

// The client's side of a connection held in memory, for ServeBytes: reads hand out the input in
// slices of at most `read_size` bytes and then end of stream; writes are collected. Completions
// are posted, as a socket's are, never run inside the call that starts the operation.
class MemoryStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using ErrorCode = boost::system::error_code;

  MemoryStream(executor_type executor, std::string_view input, std::size_t read_size,
               std::string& output)
      : executor_(executor), input_(input), read_size_(read_size), output_(output) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

  template <class Option>
  void set_option(const Option& /*option*/, ErrorCode& ec) {
    ec.clear();
  }
  boost::asio::ip::tcp::endpoint local_endpoint(ErrorCode& ec) const {
    ec.clear();
    return {boost::asio::ip::address_v4::loopback(), 8080};
  }
  void shutdown(boost::asio::socket_base::shutdown_type /*what*/, ErrorCode& ec) {
    ec.clear();
    send_shut_ = true;
  }
  void close(ErrorCode& ec) { ec.clear(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          ErrorCode ec;
          std::size_t size = 0;
          if (input_.empty()) {
            ec = boost::asio::error::eof;
          } else {
            size = boost::asio::buffer_copy(
                into, boost::asio::buffer(input_.data(), std::min(input_.size(), read_size_)));
            input_.remove_prefix(size);
          }
          Complete(std::move(handler), ec, size);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          ErrorCode ec;
          std::size_t size = 0;
          if (send_shut_) {
            ec = boost::asio::error::broken_pipe;
          } else {
            for (auto it = boost::asio::buffer_sequence_begin(from);
                 it != boost::asio::buffer_sequence_end(from); ++it) {
              boost::asio::const_buffer buffer = *it;
              output_.append(static_cast<const char*>(buffer.data()), buffer.size());
              size += buffer.size();
            }
          }
          Complete(std::move(handler), ec, size);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void Complete(Handler handler, ErrorCode ec, std::size_t size) {
    boost::asio::post(executor_, [handler = std::move(handler), ec, size]() mutable {
      std::move(handler)(ec, size);
    });
  }

  executor_type executor_;
  std::string_view input_;
  std::size_t read_size_;
  std::string& output_;
  bool send_shut_ = false;
};

}  // namespace tarnwick::web
