/*
 * Builds a log line or panic message as one string, plain text or a JSON object depending on
 * JsonLogs(), and hands it to WriteWhole, which bypasses stdio and writes straight to the
 * descriptor.
 */
#include "base/console.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "base/log_format.h"
#include "base/stack_trace.h"

namespace tarnwick {

std::string StandardLogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

void WriteWhole(std::FILE* stream, std::string_view text) {
  // Text still buffered by stdio has to go out first, or it would appear after the bytes written
  // directly below.
  std::fflush(stream);
  int fd = fileno(stream);
  while (!text.empty()) {
    // A short write goes on with the rest and EINTR tries again; any other error gives up on the
    // remaining text.
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void StandardLog(std::FILE* stream, std::string_view message, LogLevel level) {
  std::string line;
  if (JsonLogs()) {
    JsonLine(line)
        .Time(std::chrono::system_clock::now())
        .Text("level", level == LogLevel::kInfo ? "info" : "error")
        .Text("msg", message)
        .End();
  } else {
    line = StandardLogPrefix();
    line.append(message).push_back('\n');
  }
  WriteWhole(stream, line);
}

void Panic(std::string_view message) {
  if (JsonLogs()) {
    std::string line;
    JsonLine(line)
        .Time(std::chrono::system_clock::now())
        .Text("level", "panic")
        .Text("msg", message)
        .Text("stack", StackTrace())
        .End();
    WriteWhole(stderr, line);
    std::_Exit(2);
  }
  std::string text = "panic: ";
  text.append(message).append("\n\n");
  // The message goes out before the stack is walked, so it is seen even if the walk fails.
  WriteWhole(stderr, text);
  WriteStackTrace(STDERR_FILENO);
  std::_Exit(2);
}

}  // namespace tarnwick
