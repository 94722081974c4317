#pragma once

// Internal to the web layer: brings in Asio.
#include <string_view>
#include <utility>  // before Asio

#include <boost/asio/any_io_executor.hpp>

namespace tarnwick::web {

// Request log lines reach standard output together, once per turn of the io loop that finished
// them: one write for every line a thread produced while handling what was ready in that turn,
// where one write per request would cost a system call each. Lines stay whole and, per thread,
// in order; a line waits only until the handlers that were ready with it have run, or until
// the thread has queued 64 KiB. `executor` must be the calling thread's own loop.
void QueueLogLine(std::string_view line, const boost::asio::any_io_executor& executor);

// Writes what the calling thread has queued, if anything.
void FlushLogLines();

}  // namespace tarnwick::web
