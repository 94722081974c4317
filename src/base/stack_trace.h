#pragma once

#include <string>

namespace tarnwick {

// The calling thread's frames, one symbolised line each, for a report that goes on running.
[[nodiscard]] std::string StackTrace();

// The same frames written straight to a file descriptor, without allocating: for a process that
// is about to end and whose heap may be what broke.
void WriteStackTrace(int fd) noexcept;

}  // namespace tarnwick
