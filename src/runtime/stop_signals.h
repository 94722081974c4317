#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::runtime {

// Blocks SIGTERM and SIGINT in the calling thread. Threads started afterwards inherit the mask,
// so the signals wait for WatchStopSignals instead of ending the process on whichever thread
// they land. Call first thing in main, before any thread starts.
void BlockStopSignals();

struct GracefulStop {
  std::function<void()> begin;       // starts the stop and returns at once
  std::function<void()> close_idle;  // closes what waits for work; returns at once
  std::function<bool()> done;        // whether everything in flight has finished
  std::chrono::milliseconds idle_grace{0};
  std::chrono::milliseconds timeout{0};
};

// Starts a thread that waits for SIGTERM or SIGINT. On the first it writes one line to standard
// error, calls `stop.begin()`, then `stop.close_idle()` after `stop.idle_grace`, and waits until
// `stop.done()` or `stop.timeout` (counted from the signal), whichever comes first; then it ends
// the process by that same signal with its default action, so that the exit status is the one a
// process without a handler would have. A second signal meanwhile ends it the same way at once.
void WatchStopSignals(GracefulStop stop);

}  // namespace tarnwick::runtime
