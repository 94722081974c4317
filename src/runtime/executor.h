#pragma once

#include <functional>

namespace tarnwick {

// Where a suspended request resumes. Each io thread installs its own executor, so work that hops
// to another thread (password hashing) can come back to the thread that owns the connection.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(std::function<void()> work) = 0;
};

// The executor of the calling thread, or nullptr on a thread that has none.
[[nodiscard]] Executor* CurrentExecutor() noexcept;
void SetCurrentExecutor(Executor* executor) noexcept;

}  // namespace tarnwick
