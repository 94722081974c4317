/*
 * Keeps callbacks in a doubly linked list whose links sit inside the registrations themselves, so
 * adding or removing one takes constant time and allocates no node. A registration leaves the list
 * when Raise fires it or when it is destroyed, and a null signal_ then marks it as unlinked.
 */
#include "runtime/cancellation.h"

namespace tarnwick {

void CancellationSignal::Raise() {
  if (raised_) return;
  // Set before any callback runs: a nested Raise returns at once, and a registration made by a
  // callback stays inert.
  raised_ = true;
  // One at a time from the front: a callback may drop other registrations (or its own frame).
  while (head_ != nullptr) {
    Registration& first = *head_;
    Unlink(first);
    std::move_only_function<void()> callback = std::move(first.callback_);
    callback();
  }
}

void CancellationSignal::Unlink(Registration& registration) noexcept {
  (registration.previous_ != nullptr ? registration.previous_->next_ : head_) = registration.next_;
  (registration.next_ != nullptr ? registration.next_->previous_ : tail_) = registration.previous_;
  registration.previous_ = registration.next_ = nullptr;
  registration.signal_ = nullptr;
}

CancellationSignal::Registration::Registration(CancellationSignal* signal,
                                               std::move_only_function<void()> callback) {
  if (signal == nullptr || signal->raised_) return;
  signal_ = signal;
  callback_ = std::move(callback);
  previous_ = signal->tail_;
  (signal->tail_ != nullptr ? signal->tail_->next_ : signal->head_) = this;
  signal->tail_ = this;
}

CancellationSignal::Registration::~Registration() {
  if (signal_ != nullptr) signal_->Unlink(*this);
}

}  // namespace tarnwick
