#pragma once

// The io threads shared by the web and database layers. Only src/web and src/db (and their
// tests) include this header: it brings in Asio.
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Asio: awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/executor.h"
#include "runtime/task.h"

namespace tarnwick::runtime {

// The io_context that runs on the calling thread, or nullptr.
[[nodiscard]] boost::asio::io_context* CurrentIoContext() noexcept;

// One io_context run by one thread, which installs itself as that thread's current io_context
// and executor. Connections and database connections live on one IoThread from start to end.
class IoThread final : public Executor {
 public:
  IoThread();
  ~IoThread() override;  // stops the loop and joins
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }
  void Post(std::function<void()> work) override;

  // Starts the thread. Until then, work posted waits.
  void Start();

  // Runs `task` on this thread and blocks the caller until it finishes (tests, tools).
  template <class T>
  T RunBlocking(Task<T> task);

 private:
  void RunBlockingImpl(std::function<Task<void>()> make);

  boost::asio::io_context context_;
  std::optional<std::thread> thread_;
  std::unique_ptr<void, void (*)(void*)> work_guard_;
};

template <class T>
T IoThread::RunBlocking(Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto holder = std::make_shared<Task<T>>(std::move(task));
  RunBlockingImpl([&value, holder]() -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(*holder);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(*holder));
    }
  });
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tarnwick::runtime
