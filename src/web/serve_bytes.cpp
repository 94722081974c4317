#include "web/serve_bytes.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log_format.h"
#include "runtime/executor.h"
#include "web/connection.h"
#include "web/memory_stream.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;

// Lets a handler that hops threads (or posts to its executor) come back to ServeBytes' loop.
class LoopExecutor final : public Executor {
 public:
  explicit LoopExecutor(asio::io_context& io) : io_(io) {}
  void Post(std::function<void()> work) override { asio::post(io_, std::move(work)); }

 private:
  asio::io_context& io_;
};

}  // namespace

std::string ServeBytes(const Router& router, std::string_view input, std::size_t read_size) {
  return ServeBytes(router, Site{}, input, read_size);
}

std::string ServeBytes(const Router& router, const Site& site, std::string_view input,
                       std::size_t read_size) {
  asio::io_context io(1);
  LoopExecutor executor(io);
  Executor* previous = CurrentExecutor();
  SetCurrentExecutor(&executor);
  struct Restore {
    Executor* previous;
    ~Restore() { SetCurrentExecutor(previous); }
  } restore{previous};

  // No time limits: the input is all there, and nothing here waits on a clock.
  ConnectionConfig config{router, false, {}, site};
  config.json_log = JsonLogs();
  GracefulStop stop;
  std::string output;
  MemoryStream stream(io.get_executor(), input, std::max<std::size_t>(read_size, 1), output);
  // Whatever escapes the connection's coroutine is thrown again from run(): the caller must see
  // it, where a real connection would just be dropped.
  asio::co_spawn(io, ServeMemory(std::move(stream), config, stop), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return output;
}

}  // namespace tarnwick::web
