#pragma once

#include <functional>
#include <utility>

namespace tarnwick {

// Tells the work done for one request that its client has gone. A signal belongs to the io
// thread that owns the request: it is raised there and registrations are made and dropped there,
// so nothing here is locked. Work that has not started yet (a password hash still queued, a
// statement still waiting for a connection) registers a callback and gives up its place when the
// signal is raised; work already under way runs to its end.
//
// The signal reaches the layers below the web layer without being passed by hand: a Task that
// awaits another hands its signal on (see task.h), and `co_await CurrentCancellation()` yields it.
class CancellationSignal {
 public:
  class Registration;

  CancellationSignal() = default;
  CancellationSignal(const CancellationSignal&) = delete;
  CancellationSignal& operator=(const CancellationSignal&) = delete;

  [[nodiscard]] bool Raised() const noexcept { return raised_; }

  // Runs each registered callback once, in the order registered, and drops the registrations.
  // A callback should only post the resumption of whatever waits: it runs inside Raise.
  void Raise();

  // Lowers the signal for the next request on the same connection.
  void Reset() noexcept { raised_ = false; }

 private:
  void Unlink(Registration& registration) noexcept;

  Registration* head_ = nullptr;
  Registration* tail_ = nullptr;
  bool raised_ = false;
};

// One callback held on a signal until the signal is raised or the registration is destroyed,
// whichever comes first. On a null signal, or one already raised, it holds nothing: check
// Raised() before registering.
class CancellationSignal::Registration {
 public:
  Registration() = default;
  Registration(CancellationSignal* signal, std::move_only_function<void()> callback);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  friend class CancellationSignal;
  CancellationSignal* signal_ = nullptr;  // null once fired or when inert
  std::move_only_function<void()> callback_;
  Registration* previous_ = nullptr;
  Registration* next_ = nullptr;
};

}  // namespace tarnwick
