#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/connection_settings.h"
#include "controller/auth_controller.h"
#include "controller/todos_controller.h"
#include "controller/user_controller.h"
#include "db/database.h"
#include "metrics/registry.h"
#include "middleware/auth_middleware.h"
#include "operator/operator_server.h"
#include "usecase/auth_usecase.h"
#include "usecase/todos_usecase.h"
#include "usecase/user_usecase.h"
#include "utils/service/jwt_service.h"
#include "web/engine.h"

namespace tarnwick {

// The composition root: every long-lived object of the process, built once by NewServer and kept
// until the process ends. Nothing here is written after start-up.
class Server {
 public:
  // Registers every route under "/api/v1", starts the operators' listener when
  // TARNWICK_METRICS_ADDR is set (ending the process abnormally, like the API listener, when it
  // cannot listen), then serves on `host`. Does not return while serving;
  // when listening fails the process stops abnormally with
  // "server not running on host <host>, becauce error <listener error>". SIGTERM and SIGINT
  // stop it gracefully (TARNWICK_SHUTDOWN_TIMEOUT at most), and end the process by that signal.
  void Run();

 private:
  friend Server NewServer();
  Server() = default;

  void initRoute();
  void startOperators();

  std::shared_ptr<TodosUseCase> todosUC_;
  std::shared_ptr<UserUseCase> userUC_;
  std::shared_ptr<AuthenticateUsecase> authUC_;
  std::shared_ptr<JwtService> jwtSvc_;
  std::unique_ptr<web::Engine> engine_;
  std::string host_;
  std::shared_ptr<db::Database> db_;

  // The operators' listener and what it reports beyond the layers' own counters; empty when off.
  std::string metrics_address_;
  std::uint16_t operators_port_ = 0;
  std::unique_ptr<metrics::OperatorServer> operators_;
  std::vector<metrics::Registry::CollectorHandle> collectors_;

  // Kept for the whole run: the routes' handlers point into them.
  std::shared_ptr<AuthMiddleware> authMid_;
  std::unique_ptr<TodosController> todosController_;
  std::unique_ptr<UserController> userController_;
  std::unique_ptr<AuthController> authController_;
};

// Reads every optional setting of every layer, as a start does, so that BadSettings() then holds
// each one that is set but does not parse. A layer's new setting is read here (through the
// layer's own reader) unless NewServer reads it anyway.
void ReadOptionalSettings();

// Reads the settings, opens the database handle (without connecting) and creates the web engine.
// Ends the process itself when a step fails: an incomplete configuration, and each optional
// setting that does not parse, is written in the standard log form with exit status 1; a failure to
// open the handle is an abnormal stop
// ("connection error", or "db nil" when no handle came back).
[[nodiscard]] Server NewServer();

}  // namespace tarnwick
