/*
 * Runs programs for tests as child processes and supplies scratch directories and ports.
 * ChildProcess::Start spawns the child with its output going to two files in a temporary directory
 * that the ChildProcess owns. The waiting methods poll: they reread those files, try a port, or
 * ask waitpid without blocking. An exit status can be collected from the kernel only once, so Poll
 * and Kill share reaped_ and last_: whichever gets it first stores it, and later calls answer from
 * there.
 */
#include "support/process/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Reads errno, so it has to be called before anything else can change it.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Environment BaseEnvironment() {
  Environment env;
  for (const char* name : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "ASAN_SYMBOLIZER_PATH", "TSAN_OPTIONS", "TZ"}) {
    // An unset variable stays out of the map instead of becoming an empty one.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Nothing a test could do without its directory.
    std::fprintf(stderr, "%s\n", Errno("mkdtemp").c_str());
    std::abort();
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScopedTempDir::WriteFile(std::string_view name, std::string_view text) const {
  // The name must be relative: joined with an absolute path, path_ would be dropped and the file
  // written elsewhere. An existing file is replaced.
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

Result<ListeningSocket> ListeningSocket::Open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname comes after bind because with port 0 the kernel picks the number only there; it
  // overwrites address with the port in use.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before close, which may change errno.
    std::string error = Errno("bind");
    ::close(fd);
    return Fail(error);
  }
  return ListeningSocket(fd, ntohs(address.sin_port));
}

// The -1 tells the source's destructor that it no longer owns the descriptor; otherwise both
// objects would close it.
ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> FreePort() {
  // The socket closes on return, which frees the port for the caller. As it was bound to every
  // local address, the port was free on all of them, not just on loopback.
  Result<ListeningSocket> socket = ListeningSocket::Open(0);
  if (!socket) return Fail(std::move(socket).error());
  return socket->port();
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // This is a real connection, closed at once without sending anything, so a server being polled
  // sees it as a short empty session.
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

Result<ChildProcess> ChildProcess::Start(const ProcessOptions& options) {
  // Handed to the ChildProcess at the end, so the output files last as long as that object; if the
  // spawn fails, the directory goes on return.
  auto capture = std::make_unique<ScopedTempDir>();
  const std::string out_path = (capture->path() / "stdout").string();
  const std::string err_path = (capture->path() / "stderr").string();

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions.actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string dir = options.working_dir.string();
  // An empty working_dir leaves the child in this process's current directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions.actions, dir.c_str());

  // The child starts with default signal handling, whatever the test runner changed.
  SpawnAttributes attributes;
  // exec resets caught signals by itself, but ignored signals and the blocked mask would pass to
  // the child. So every signal is set to its default and none is blocked.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  // Without these flags posix_spawn ignores both signal sets.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text{options.binary};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only when argv_text is complete, since a growing vector could move its
  // strings; the same goes for env_text below.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so binary has to be a path. It returns the error number
  // instead of setting errno, which is why rc goes to strerror.
  int rc = posix_spawn(&pid, options.binary.c_str(), &actions.actions, &attributes.attributes,
                       argv.data(), envp.data());
  if (rc != 0) {
    return Fail("spawn " + options.binary + ": " + std::strerror(rc));
  }
  return ChildProcess(pid, std::move(capture));
}

// The source is marked as reaped, so that the Kill in its destructor leaves the moved process
// running.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(std::exchange(other.reaped_, true)),
      last_(other.last_),
      capture_(std::move(other.capture_)) {}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Poll(ExitStatus* status) {
  if (!reaped_) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    // 0 means the child is still running. Any other answer ends the waiting; if waitpid failed,
    // last_ has neither code nor signal.
    if (got == 0) return false;
    reaped_ = true;
    if (got == pid_ && WIFEXITED(raw)) last_.code = WEXITSTATUS(raw);
    if (got == pid_ && WIFSIGNALED(raw)) last_.signal = WTERMSIG(raw);
  }
  if (status != nullptr) *status = last_;
  return true;
}

ExitStatus ChildProcess::WaitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  ExitStatus status;
  while (!Poll(&status)) {
    // Checked after Poll, so even a zero bound looks at the process once. With 50 ms the polls
    // fall at about 0, 20, 40 and 60 ms, and the last one leads to the kill.
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      // Kill has stored how the process ended, usually with signal SIGKILL, or with its exit code
      // if it finished just before. timed_out is set only in the returned copy, so a later
      // WaitForExit does not report it.
      status = last_;
      status.timed_out = true;
      return status;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return status;
}

bool ChildProcess::WaitForPort(int port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // The process is checked before the port, so that a port served by some other program does not
    // count once the child is known to have ended.
    if (Poll(nullptr)) return false;
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds bound) const {
  return WaitForOutput(&ChildProcess::Stdout, text, bound);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds bound) const {
  return WaitForOutput(&ChildProcess::Stderr, text, bound);
}

bool ChildProcess::WaitForOutput(std::string (ChildProcess::*stream)() const, std::string_view text,
                                 std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The whole file is read again each time, so text written before the call, or in several
    // pieces, is found too. The end of the child is not noticed here: if it exits without writing
    // the text, the wait lasts the full bound.
    if ((this->*stream)().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ChildProcess::Kill() {
  // Once the child is reaped the kernel may give its pid to another process, so it must not be
  // signalled again.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // Blocks until the killed child is collected, starting over when a signal interrupts the wait;
  // without this it would stay behind as a zombie.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(raw)) last_.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) last_.signal = WTERMSIG(raw);
}

std::string ChildProcess::Stdout() const {
  // capture_ is null after a move, and the output is then empty. While the child runs, this
  // returns what it has written so far.
  return capture_ ? ReadFile(capture_->path() / "stdout") : "";
}

std::string ChildProcess::Stderr() const {
  return capture_ ? ReadFile(capture_->path() / "stderr") : "";
}

}  // namespace tarnwick::test
