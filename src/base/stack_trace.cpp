/*
 * Captures the calling thread's frames through execinfo, either as a string or straight to a
 * descriptor.
 */
#include "base/stack_trace.h"

#include <cstdlib>
#include <memory>

#include <execinfo.h>

namespace tarnwick {
namespace {

constexpr int kMaxFrames = 64;

}  // namespace

std::string StackTrace() {
  void* frames[kMaxFrames];
  int depth = ::backtrace(frames, kMaxFrames);
  // One free releases the array and its strings together; if the lookup gave null, each frame
  // becomes a "?" line.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, depth),
                                                       &std::free);
  std::string trace;
  for (int i = 0; i < depth; ++i) {
    trace.append(symbols ? symbols.get()[i] : "?").push_back('\n');
  }
  return trace;
}

void WriteStackTrace(int fd) noexcept {
  void* frames[kMaxFrames];
  int depth = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, depth, fd);
}

}  // namespace tarnwick
