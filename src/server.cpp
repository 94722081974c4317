#include "server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/console.h"
#include "base/setting.h"
#include "runtime/stop_signals.h"

namespace tarnwick {

Server NewServer() {
  Server server;

  Result<Config> config = NewConfig();
  if (!config) {
    StandardLog(stderr, config.error().message);
    std::exit(1);
  }

  // The pool takes the settings as keyword/value pairs: a value holding a blank, a quote or
  // "key=value" text stays one value instead of turning into further connection keywords.
  const DBConfig& db_config = config->DB;
  Result<std::shared_ptr<db::Database>> db =
      db::Open(db_config.Driver, db::ConnectionSettings{.host = db_config.Host,
                                                        .port = db_config.Port,
                                                        .user = db_config.Username,
                                                        .password = db_config.Password,
                                                        .dbname = db_config.Database});
  if (!db) Panic("connection error");
  if (*db == nullptr) Panic("db nil");
  std::shared_ptr<db::Database> handle = std::move(*db);

  server.jwtSvc_ = NewJwtService(config->Token);
  auto todos_repository = NewTodosRepository(handle);
  auto user_repository = NewUserRepository(handle);
  server.todosUC_ = NewTodosUseCase(std::move(todos_repository));
  server.userUC_ = NewUserUseCase(std::move(user_repository));
  server.authUC_ = NewAuthenticateUsecase(server.userUC_, server.jwtSvc_);

  server.engine_ = web::Engine::New();
  server.host_ = ":" + config->API.ApiPort;
  return server;
}

void Server::initRoute() {
  web::RouterGroup& api = engine_->Group("/api/v1");
  authMid_ = NewAuthMiddleware(jwtSvc_);
  todosController_ = NewTodosController(todosUC_, api, authMid_);
  todosController_->Route();
  userController_ = NewUserController(userUC_, api, authMid_);
  userController_->Route();
  authController_ = NewAuthController(authUC_, api);
  authController_->Route();
}

void Server::Run() {
  initRoute();
  // SIGTERM and SIGINT stop gracefully: no new connections, the requests in flight answered,
  // then the process ends by the signal as it always did.
  web::Engine& engine = *engine_;
  using namespace std::chrono_literals;
  // Idle connections stay open a moment, answering with "Connection: close": a load balancer
  // may be sending on one just now, and closing it under that request would lose it.
  runtime::WatchStopSignals(
      {.begin = [&engine] { engine.Shutdown(); },
       .close_idle = [&engine] { engine.CloseIdleConnections(); },
       .done = [&engine] { return engine.OpenConnections() == 0; },
       .idle_grace = SecondsSetting("TARNWICK_SHUTDOWN_IDLE_GRACE").value_or(1s),
       .timeout = SecondsSetting("TARNWICK_SHUTDOWN_TIMEOUT").value_or(20s)});
  Status served = engine_->Run(host_);
  if (!served) {
    Panic("server not running on host " + host_ + ", becauce error " + served.error().message);
  }
}

}  // namespace tarnwick
