#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace tarnwick::web {

// Sends everything written to a file descriptor (1 or 2) into a temporary file until Stop() or
// destruction. The server writes with plain write(2) from its own threads, so only a
// descriptor-level redirect sees its output. Call Stop() before asserting: a failing assertion
// prints to standard output too.
class OutputCapture {
 public:
  explicit OutputCapture(int fd) : fd_(fd), file_(std::tmpfile(), &std::fclose) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_.get()), fd_);
  }
  ~OutputCapture() { Stop(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  [[nodiscard]] std::string Text() const {
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;) {
      ssize_t got = ::pread(::fileno(file_.get()), chunk, sizeof chunk, offset);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      offset += got;
    }
    return text;
  }

  // Waits until the text contains `needle`; the request log is written after the answer has
  // gone out, so a client can see the answer first. Bounded: a missing line fails the test.
  bool WaitFor(std::string_view needle) const {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Restores the descriptor and returns the text.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return Text();
  }

 private:
  int fd_;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_;
  int saved_ = -1;
};

}  // namespace tarnwick::web
