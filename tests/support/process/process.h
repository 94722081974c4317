#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tarnwick::test {

using Environment = std::map<std::string, std::string>;

// The parts of this process's environment a child needs to run like the tests do (PATH, the
// sanitizer options, TMPDIR); nothing else, so settings of the test run never leak into it.
[[nodiscard]] Environment BaseEnvironment();

// A directory under the system's temporary directory, removed with everything in it on
// destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `text` to `name` inside the directory.
  void WriteFile(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// A TCP socket listening on every local address, held until destruction: a port that is
// certainly in use.
class ListeningSocket {
 public:
  // Port 0 picks a free one.
  [[nodiscard]] static Result<ListeningSocket> Open(int port = 0);
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket();

  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  ListeningSocket(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// A port on which nothing listened a moment ago.
[[nodiscard]] Result<int> FreePort();

// Whether a TCP connection to 127.0.0.1:`port` is accepted.
[[nodiscard]] bool PortAccepts(int port);

struct ProcessOptions {
  std::string binary;
  std::vector<std::string> args;  // after argv[0]
  std::filesystem::path working_dir;
  Environment environment;  // the child's whole environment
};

struct ExitStatus {
  bool timed_out = false;     // killed after the wait's bound ran out
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
};

// A child process whose standard output and standard error go to files of its own, and whose
// standard input is /dev/null. The destructor kills it (by its pid) if it is still running.
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> Start(const ProcessOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Waits until the process ends; after `bound` it is killed and reported as timed out.
  [[nodiscard]] ExitStatus WaitForExit(std::chrono::milliseconds bound);
  // Waits until 127.0.0.1:`port` accepts connections. False when the process ends first or
  // `bound` runs out.
  [[nodiscard]] bool WaitForPort(int port, std::chrono::milliseconds bound);
  // Waits until the captured standard output contains `text`. False when `bound` runs out.
  [[nodiscard]] bool WaitForStdout(std::string_view text, std::chrono::milliseconds bound) const;
  // The same for standard error.
  [[nodiscard]] bool WaitForStderr(std::string_view text, std::chrono::milliseconds bound) const;
  // Sends SIGKILL and reaps the process; nothing when it has already ended.
  void Kill();

  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;

 private:
  ChildProcess(pid_t pid, std::unique_ptr<ScopedTempDir> capture)
      : pid_(pid), capture_(std::move(capture)) {}
  [[nodiscard]] bool WaitForOutput(std::string (ChildProcess::*stream)() const,
                                   std::string_view text, std::chrono::milliseconds bound) const;
  // Reaps the process if it has ended; true when it has.
  bool Poll(ExitStatus* status);

  pid_t pid_;
  bool reaped_ = false;
  ExitStatus last_;
  std::unique_ptr<ScopedTempDir> capture_;
};

}  // namespace tarnwick::test
