/*
 * Drives one io_context from a dedicated thread, to which other threads hand work through Post. A
 * work guard, held from construction until the destructor, keeps the loop running while nothing is
 * queued.
 */
#include "runtime/io_runtime.h"

#include <exception>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace tarnwick::runtime {
namespace {

thread_local boost::asio::io_context* current_context = nullptr;

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

}  // namespace

boost::asio::io_context* CurrentIoContext() noexcept { return current_context; }

IoThread::IoThread()
    : context_(1), work_guard_(new WorkGuard(context_.get_executor()), [](void* guard) {
        delete static_cast<WorkGuard*>(guard);
      }) {}

IoThread::~IoThread() {
  work_guard_.reset();
  // Makes run() return without draining the queue; handlers still queued are destroyed unrun with
  // the context.
  context_.stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

void IoThread::Post(std::function<void()> work) { boost::asio::post(context_, std::move(work)); }

void IoThread::Start() {
  thread_.emplace([this] {
    current_context = &context_;
    SetCurrentExecutor(this);
    context_.run();
  });
}

// Lends its locals to the posted work by reference, which holds because the caller blocks until
// the outcome arrives. Called from this io thread it would deadlock, since get() would block the
// loop that must run the work.
void IoThread::RunBlockingImpl(std::function<Task<void>()> make) {
  std::promise<std::exception_ptr> finished;
  Post([&finished, &make] {
    Spawn(make(), [&finished](std::exception_ptr failure) { finished.set_value(failure); });
  });
  if (auto failure = finished.get_future().get()) std::rethrow_exception(failure);
}

}  // namespace tarnwick::runtime
