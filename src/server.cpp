#include "server.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "utils/console.h"

namespace tarnwick {

Server NewServer() {
  Server server;

  Result<Config> config = NewConfig();
  if (!config) {
    StandardLog(stderr, config.error().message);
    std::exit(1);
  }
  server.config_ = std::move(*config);

  // The pool takes the settings as keyword/value pairs: a value holding a blank, a quote or
  // "key=value" text stays one value instead of turning into further connection keywords.
  const DBConfig& db_config = server.config_.DB;
  Result<std::shared_ptr<db::Database>> db =
      db::Open(db_config.Driver, db::ConnectionSettings{.host = db_config.Host,
                                                        .port = db_config.Port,
                                                        .user = db_config.Username,
                                                        .password = db_config.Password,
                                                        .dbname = db_config.Database});
  if (!db) Panic("connection error");
  if (*db == nullptr) Panic("db nil");
  server.db_ = std::move(*db);

  // --- Services, stores and use cases -------------------------------------------------------
  // Built here, in this order: the token service from a copy of config_.Token; the todo store and
  // then the user store, both on db_; the todo use case; the user use case; the authentication
  // use case on the user use case and the token service.
  // ------------------------------------------------------------------------------------------

  server.engine_ = web::Engine::New();
  server.host_ = ":" + server.config_.API.ApiPort;
  return server;
}

void Server::initRoute() {
  [[maybe_unused]] web::RouterGroup& api = engine_->Group("/api/v1");

  // --- Routes -------------------------------------------------------------------------------
  // One access-control middleware on the token service, shared by every guarded route; then the
  // controllers register on `api` in this order: todos, users, authentication.
  // ------------------------------------------------------------------------------------------
}

void Server::Run() {
  initRoute();
  Status served = engine_->Run(host_);
  if (!served) {
    Panic("server not running on host " + host_ + ", becauce error " + served.error().message);
  }
}

}  // namespace tarnwick
