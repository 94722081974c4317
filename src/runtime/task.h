#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/cancellation.h"

namespace tarnwick {

// A lazily started coroutine that produces one T. The business layers speak only in Tasks; the
// web and database layers bridge them to the io loop. Awaiting a Task starts it and resumes the
// awaiting coroutine, by symmetric transfer, when it finishes; it also hands the awaiting Task's
// cancellation signal on, so that the request's signal reaches every layer. Exceptions travel
// with the Task so that the recovery handler can catch what escapes an endpoint.
template <class T = void>
class [[nodiscard]] Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr exception;
  // The signal of the request this Task works for, handed down from the Task that awaits it.
  CancellationSignal* cancellation = nullptr;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      return self.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
};

struct VoidPromise : PromiseBase {
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type
      : std::conditional_t<std::is_void_v<T>, detail::VoidPromise, detail::ValuePromise<T>> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    if constexpr (std::is_base_of_v<detail::PromiseBase, Promise>) {
      handle_.promise().cancellation = awaiting.promise().cancellation;
    }
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  // Gives a Task that is started from plain code (Spawn) the signal of its request.
  void SetCancellation(CancellationSignal* signal) noexcept {
    handle_.promise().cancellation = signal;
  }

  T await_resume() {
    if (handle_.promise().exception) std::rethrow_exception(handle_.promise().exception);
    if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().value);
  }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// Yields the cancellation signal of the Task that awaits it (nullptr when it has none), without
// suspending: `CancellationSignal* signal = co_await CurrentCancellation();`.
class CurrentCancellation {
 public:
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    if constexpr (std::is_base_of_v<detail::PromiseBase, Promise>) {
      signal_ = awaiting.promise().cancellation;
    }
    return false;
  }
  CancellationSignal* await_resume() const noexcept { return signal_; }

 private:
  CancellationSignal* signal_ = nullptr;
};

namespace detail {
// A coroutine that starts at once and frees itself at its end; used to launch a Task from plain
// code, which learns of the outcome through a callback.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};
}  // namespace detail

// Starts `task` now. `done` receives the exception that escaped it, or nullptr.
inline detail::Detached Spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  std::exception_ptr failure;
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  done(failure);
}

// Awaits an operation that reports through a callback. `start` receives a callable taking one T;
// the awaiting coroutine resumes, on the thread that calls it, with that value.
template <class T, class Start>
class CallbackAwaiter {
 public:
  explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    start_([this, awaiting](T value) {
      result_.emplace(std::move(value));
      awaiting.resume();
    });
  }
  T await_resume() { return std::move(*result_); }

 private:
  Start start_;
  std::optional<T> result_;
};

template <class T, class Start>
[[nodiscard]] CallbackAwaiter<T, Start> AwaitCallback(Start start) {
  return CallbackAwaiter<T, Start>(std::move(start));
}

// Runs a Task that completes without waiting on another thread (tests over fakes) and returns its
// value. A Task that suspends on an outside event never finishes here.
template <class T>
T RunSync(Task<T> task) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto runner = [&value](Task<T> inner) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await inner;
      value.emplace(true);
    } else {
      value.emplace(co_await inner);
    }
  };
  Spawn(runner(std::move(task)), [&failure](std::exception_ptr e) { failure = std::move(e); });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tarnwick
