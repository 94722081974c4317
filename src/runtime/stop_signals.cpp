#include "runtime/stop_signals.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

#include "base/console.h"

namespace tarnwick::runtime {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Restores the default action and delivers the signal again, to this thread, where it is then
// no longer blocked.
[[noreturn]] void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action ends the process
}

std::string SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

void Watch(const GracefulStop& stop) {
  const sigset_t set = StopSignals();
  int first = 0;
  while (sigwait(&set, &first) != 0) {
  }
  StandardLog(stderr,
              "shutting down on " + SignalName(first) + ": waiting up to " +
                  std::to_string(stop.timeout.count()) + "ms for requests in flight",
              LogLevel::kInfo);
  stop.begin();
  // Polled in short slices: sigtimedwait is the one wait that also catches a second signal.
  auto now = std::chrono::steady_clock::now();
  auto give_up = now + stop.timeout;
  auto close_idle = now + std::min(stop.idle_grace, stop.timeout);
  bool idle_closed = false;
  while (!stop.done()) {
    now = std::chrono::steady_clock::now();
    if (!idle_closed && now >= close_idle) {
      stop.close_idle();
      idle_closed = true;
      continue;
    }
    auto left = (idle_closed ? give_up : close_idle) - now;
    if (left <= std::chrono::steady_clock::duration::zero()) {
      StandardLog(stderr, "shutdown timed out; connections still open are cut");
      break;
    }
    auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20));
    timespec wait{.tv_sec = 0,
                  .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count()};
    if (int second = sigtimedwait(&set, nullptr, &wait); second > 0) EndBy(second);
  }
  EndBy(first);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(GracefulStop stop) {
  // Never joined: the process ends from this thread.
  std::thread([stop = std::move(stop)] { Watch(stop); }).detach();
}

}  // namespace tarnwick::runtime
