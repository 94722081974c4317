#pragma once

// A throwaway PostgreSQL server for tests that stop and start the server under the service.
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"

namespace tarnwick::test_support {

// Initialises a cluster in a temporary directory and starts it on a free loopback port, trusting
// every local connection. Binaries come from TEST_PG_BINDIR, else /usr/lib/postgresql/15/bin;
// as root they run as the user postgres, which owns the directory. Failures throw
// std::runtime_error with the tool's output. The destructor stops the server and removes the
// directory.
class PrivateCluster {
 public:
  // `server_options` go to the server after the defaults, e.g. "-c max_connections=6".
  explicit PrivateCluster(std::string server_options = "");
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  void Start();
  // A fast shutdown: sessions are ended and the port is closed when this returns.
  void Stop();
  void Restart();

  // Settings for the database "postgres" as the superuser "postgres".
  [[nodiscard]] db::ConnectionSettings settings() const;
  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  void Run(const std::vector<std::string>& command) const;

  std::filesystem::path bin_dir_;
  std::filesystem::path dir_;
  std::string server_options_;
  int port_ = 0;
  bool running_ = false;
};

// TEST_PG_BINDIR, else /usr/lib/postgresql/15/bin.
[[nodiscard]] std::filesystem::path PostgresBinDir();
// A new directory under the temporary one, mode 0700 (mkdtemp), handed to the user postgres when
// we are root; throws when either step fails.
[[nodiscard]] std::filesystem::path MakeServerDirectory(const std::string& prefix);

// Runs a PostgreSQL tool and waits for it, as the user postgres when we are root (initdb and the
// server refuse root); its output goes to `output`. Throws with that output when it fails.
void RunAsServerUser(const std::vector<std::string>& command, const std::filesystem::path& output);

// A loopback TCP port that nothing listened on a moment ago.
[[nodiscard]] int FreeLoopbackPort();

}  // namespace tarnwick::test_support
