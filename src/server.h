#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "db/database.h"
#include "web/engine.h"

namespace tarnwick {

// The composition root: every long-lived object of the process, built once by NewServer and kept
// until the process ends. Nothing here is written after start-up.
class Server {
 public:
  // Registers every route under "/api/v1", then serves on `host`. Does not return while serving;
  // when listening fails the process stops abnormally with
  // "server not running on host <host>, becauce error <listener error>".
  void Run();

 private:
  friend Server NewServer();
  Server() = default;

  void initRoute();

  Config config_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<web::Engine> engine_;
  std::string host_;
};

// Reads the settings, opens the database handle (without connecting) and creates the web engine.
// Ends the process itself when a step fails: an incomplete configuration is written in the
// standard log form with exit status 1; a failure to open the handle is an abnormal stop
// ("connection error", or "db nil" when no handle came back).
[[nodiscard]] Server NewServer();

}  // namespace tarnwick
