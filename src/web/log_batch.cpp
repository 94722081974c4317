#include "web/log_batch.h"

#include <cstdio>
#include <string>

#include <boost/asio/post.hpp>

#include "base/console.h"

namespace tarnwick::web {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

struct PendingLines {
  std::string text;
  bool flush_posted = false;
  PendingLines() = default;
  PendingLines(const PendingLines&) = delete;
  PendingLines& operator=(const PendingLines&) = delete;
  // A loop that stopped before running its flush still writes what it had.
  ~PendingLines() {
    if (!text.empty()) WriteWhole(stdout, text);
  }
};

thread_local PendingLines pending;

}  // namespace

void QueueLogLine(std::string_view line, const boost::asio::any_io_executor& executor) {
  pending.text.append(line);
  if (pending.text.size() >= kFlushAt) {
    FlushLogLines();
    return;
  }
  if (pending.flush_posted) return;
  pending.flush_posted = true;
  // Posted behind the handlers that are ready now, so that their lines join this write.
  boost::asio::post(executor, [] {
    pending.flush_posted = false;
    FlushLogLines();
  });
}

void FlushLogLines() {
  if (pending.text.empty()) return;
  WriteWhole(stdout, pending.text);
  pending.text.clear();
  // A burst may have grown the buffer; an idle thread keeps no more than one flush's worth.
  if (pending.text.capacity() > 2 * kFlushAt) std::string().swap(pending.text);
}

}  // namespace tarnwick::web
