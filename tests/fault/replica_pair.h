#pragma once

// Two PostgreSQL servers on loopback, a primary and a streaming standby made from it with
// pg_basebackup, for tests of what the service does when the writable server moves: promote the
// standby, turn the old primary into a standby of the new one.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"

namespace tarnwick::fault {

// Both servers live under one private directory (mode 0700, owned by postgres when we are root),
// trust local connections and run with fsync off. Node 0 starts as the primary, node 1 as its
// standby. Failures throw std::runtime_error with the tool's output; the destructor stops both
// servers and removes the directory.
class ReplicaPair {
 public:
  ReplicaPair();
  ~ReplicaPair();
  ReplicaPair(const ReplicaPair&) = delete;
  ReplicaPair& operator=(const ReplicaPair&) = delete;

  [[nodiscard]] int port(int node) const { return nodes_.at(node).port; }
  // The database "postgres" on `node` as the superuser.
  [[nodiscard]] db::ConnectionSettings settings(int node) const;

  // A fast shutdown: sessions are ended with 57P01 and the port is closed when this returns.
  void Stop(int node);
  void Start(int node);
  // Ends recovery on a standby; returns once it takes writes.
  void Promote(int node);
  // Starts a stopped former primary as a standby of `primary` (which it must not have written
  // past: stop it before the promotion).
  void StartAsStandbyOf(int node, int primary);
  // Waits until `node` replays what its primary had written when this was called.
  void WaitCaughtUp(int standby, int primary) const;

 private:
  struct Node {
    std::filesystem::path data;
    int port = 0;
    bool running = false;
  };
  void Run(const std::vector<std::string>& command) const;
  [[nodiscard]] std::string Tool(const char* name) const;

  std::filesystem::path bin_dir_;
  std::filesystem::path dir_;
  std::array<Node, 2> nodes_;
};

}  // namespace tarnwick::fault
