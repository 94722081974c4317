/*
 * Builds and drives two PostgreSQL servers through initdb, pg_basebackup and pg_ctl. Initialising
 * the first, copying it while it runs and starting the copy gives the streaming pair. To swap the
 * roles, stop the primary, promote the standby, then start the old primary as a standby of the new
 * one. Each node's `running` flag tells the cleanup which servers still need stopping.
 */
#include "fault/replica_pair.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/pg/private_cluster.h"
#include "support/pg/test_database.h"

namespace tarnwick::fault {

ReplicaPair::ReplicaPair() {
  bin_dir_ = test_support::PostgresBinDir();
  dir_ = test_support::MakeServerDirectory("tarnwick-pair");
  try {
    for (int node = 0; node < 2; ++node) {
      nodes_[node].data = dir_ / ("node" + std::to_string(node));
      nodes_[node].port = test_support::FreeLoopbackPort();
    }
    Run({Tool("initdb"), "-D", nodes_[0].data.string(), "-A", "trust", "-U", "postgres", "-E",
         "UTF8", "--no-locale", "--no-sync"});
    // Node 0 has to be up first: pg_basebackup copies from a running server.
    Start(0);
    // -R leaves standby.signal and a primary_conninfo pointing at node 0.
    Run({Tool("pg_basebackup"), "-D", nodes_[1].data.string(), "-h", "127.0.0.1", "-p",
         std::to_string(nodes_[0].port), "-U", "postgres", "-R", "-X", "stream", "--no-sync"});
    Start(1);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the servers started so
    // far are stopped here.
    for (Node& node : nodes_) {
      if (!node.running) continue;
      try {
        Run({Tool("pg_ctl"), "-D", node.data.string(), "-m", "immediate", "-w", "stop"});
      } catch (const std::exception&) {
        // Nothing more to do than remove the directory.
      }
    }
    std::filesystem::remove_all(dir_);
    throw;
  }
}

ReplicaPair::~ReplicaPair() {
  for (Node& node : nodes_) {
    if (!node.running) continue;
    try {
      Run({Tool("pg_ctl"), "-D", node.data.string(), "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
      // Removing the directory is all that is left.
    }
  }
  // The error_code overload reports a failure without throwing, since no exception may leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ReplicaPair::Tool(const char* name) const { return (bin_dir_ / name).string(); }

void ReplicaPair::Run(const std::vector<std::string>& command) const {
  test_support::RunAsServerUser(command, dir_ / "command.out");
}

db::ConnectionSettings ReplicaPair::settings(int node) const {
  return db::ConnectionSettings{.host = "127.0.0.1",
                                .port = std::to_string(port(node)),
                                .user = "postgres",
                                .password = "",
                                .dbname = "postgres"};
}

void ReplicaPair::Start(int node) {
  Node& at = nodes_.at(node);
  // Command-line options win over the configuration files, which node 1 has as a copy of node 0's,
  // so each node listens on its own port. A hot standby needs a max_connections no lower than its
  // primary's, hence one value for both.
  const std::string options = "-h 127.0.0.1 -p " + std::to_string(at.port) + " -k " +
                              dir_.string() + " -c fsync=off -c max_connections=60";
  Run({Tool("pg_ctl"), "-D", at.data.string(), "-l",
       (dir_ / ("node" + std::to_string(node) + ".log")).string(), "-o", options, "-w", "-t", "60",
       "start"});
  at.running = true;
}

void ReplicaPair::Stop(int node) {
  Node& at = nodes_.at(node);
  Run({Tool("pg_ctl"), "-D", at.data.string(), "-m", "fast", "-w", "-t", "60", "stop"});
  at.running = false;
}

void ReplicaPair::Promote(int node) {
  Run({Tool("pg_ctl"), "-D", nodes_.at(node).data.string(), "-w", "-t", "60", "promote"});
}

void ReplicaPair::StartAsStandbyOf(int node, int primary) {
  const Node& at = nodes_.at(node);
  {
    // The file may be empty: its presence alone makes the server start as a standby.
    std::ofstream signal(at.data / "standby.signal");
    // The later line wins over whatever an earlier base backup wrote.
    std::ofstream conf(at.data / "postgresql.auto.conf", std::ios::app);
    conf << "primary_conninfo = 'host=127.0.0.1 port=" << port(primary) << " user=postgres'\n";
    if (!signal || !conf)
      throw std::runtime_error("cannot make node " + std::to_string(node) + " a standby");
  }
  Start(node);
}

void ReplicaPair::WaitCaughtUp(int standby, int primary) const {
  const auto rows = test_support::QueryOn(settings(primary), "SELECT pg_current_wal_lsn()::text");
  // Read once, so writes made during the wait do not extend it. The positions are compared as
  // pg_lsn because text would order them wrongly: "0/9000000" sorts after "0/10000000" but is the
  // earlier position.
  const std::string target = *rows.at(0).at(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto replayed = test_support::QueryOn(
        settings(standby), "SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {target});
    if (replayed.at(0).at(0) == "t") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the standby did not catch up within 30 s");
}

}  // namespace tarnwick::fault
