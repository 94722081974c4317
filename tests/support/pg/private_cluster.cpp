/*
 * Creates a PostgreSQL cluster in a fresh temporary directory, runs its server on a loopback port
 * and cleans up at the end. The constructor makes the directory, runs initdb, chooses a port and
 * starts the server, in that order, because the server needs all three. The initdb and pg_ctl
 * calls go through RunAsServerUser, which turns a failed command into an exception with the tool's
 * output. Port and directory stay the same over Stop and Start, so settings handed out earlier
 * still fit after a restart.
 */
#include "support/pg/private_cluster.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test_support {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port at bind; getsockname then reads back which one it
  // took.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(address.sin_port);
}

std::filesystem::path PostgresBinDir() {
  const char* bin = std::getenv("TEST_PG_BINDIR");  // NOLINT(concurrency-mt-unsafe)
  return (bin != nullptr && *bin != '\0') ? bin : "/usr/lib/postgresql/15/bin";
}

std::filesystem::path MakeServerDirectory(const std::string& prefix) {
  // mkdtemp writes the real name over the six X's, so the pattern must be a writable string and is
  // the directory's path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path dir = pattern;
  // initdb refuses to run as root, so the cluster belongs to postgres then.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    // mkdtemp leaves the directory open to its owner alone, so without the change of owner the
    // user postgres could not enter it.
    if (user == nullptr || ::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
      std::filesystem::remove_all(dir);
      throw std::runtime_error("cannot hand " + dir.string() + " to the user postgres");
    }
  }
  return dir;
}

PrivateCluster::PrivateCluster(std::string server_options)
    : server_options_(std::move(server_options)) {
  bin_dir_ = PostgresBinDir();
  dir_ = MakeServerDirectory("tarnwick-pg");
  // No destructor runs for an object whose constructor throws, so the directory is removed here
  // before the exception goes on.
  try {
    Run({(bin_dir_ / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust", "-U",
         "postgres", "-E", "UTF8", "--no-locale", "--no-sync"});
    port_ = FreeLoopbackPort();
    Start();
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
}

PrivateCluster::~PrivateCluster() {
  if (running_) {
    try {
      // An immediate stop skips the final checkpoint, which data about to be deleted does not
      // need; -w waits for the server to end before its directory goes.
      Run({(bin_dir_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
           "stop"});
    } catch (const std::exception&) {
      // Removing the directory below is all that is left to do.
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The caller's options come last, so they win over a default of the same name: "-c
// max_connections=6" overrides the 100. The server's Unix socket also goes into the private
// directory.
void PrivateCluster::Start() {
  // fsync off: the data is thrown away, and tests should not wait on the disk.
  const std::string options = "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
                              " -c fsync=off -c max_connections=100 " + server_options_;
  Run({(bin_dir_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
       (dir_ / "server.log").string(), "-o", options, "-w", "-t", "60", "start"});
  // Set only once pg_ctl has reported success; the destructor stops a server only while this is
  // true.
  running_ = true;
}

void PrivateCluster::Stop() {
  Run({(bin_dir_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t",
       "60", "stop"});
  running_ = false;
}

void PrivateCluster::Restart() {
  Stop();
  Start();
}

db::ConnectionSettings PrivateCluster::settings() const {
  return db::ConnectionSettings{.host = "127.0.0.1",
                                .port = std::to_string(port_),
                                .user = "postgres",
                                .password = "",
                                .dbname = "postgres"};
}

void PrivateCluster::Run(const std::vector<std::string>& command) const {
  RunAsServerUser(command, dir_ / "command.out");
}

void RunAsServerUser(const std::vector<std::string>& command, const std::filesystem::path& output) {
  std::vector<std::string> argv;
  // The "--" ends runuser's own options, so that "-D" and the like reach the command.
  if (::geteuid() == 0) argv = {"runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  // The pointers are taken once argv is complete, since a growing vector could move its strings.
  // execvp needs the null pointer at the end.
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Each command truncates the file, so an error message holds the output of the failing command
    // alone.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A command that could not be executed arrives here as exit status 127; an end by a signal
  // counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text;
    for (const std::string& arg : argv) text += arg + " ";
    throw std::runtime_error("command failed: " + text + "\n" + ReadFile(output));
  }
}

}  // namespace tarnwick::test_support
