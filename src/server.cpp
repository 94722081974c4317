#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/log_format.h"
#include "base/setting.h"
#include "config/connection_settings.h"
#include "config/known_settings.h"
#include "config/signing_key.h"
#include "db/migrations.h"
#include "metrics/instruments.h"
#include "metrics/process_metrics.h"
#include "repository/todos_repository.h"
#include "runtime/stop_signals.h"
#include "usecase/login_throttle.h"
#include "utils/crypto/password_hasher.h"
#include "web/client_address.h"

namespace tarnwick {
namespace {

struct StopTimes {
  std::chrono::milliseconds idle_grace;
  std::chrono::milliseconds timeout;
};

StopTimes StopTimesFromEnvironment() {
  using namespace std::chrono_literals;
  return {.idle_grace = SecondsSetting("TARNWICK_SHUTDOWN_IDLE_GRACE").value_or(1s),
          .timeout = SecondsSetting("TARNWICK_SHUTDOWN_TIMEOUT").value_or(20s)};
}

// "host:port" with the port the listener got (":0" asks for any).
std::string BoundAddress(std::string_view address, std::uint16_t port) {
  std::string bound(address.substr(0, address.rfind(':')));
  bound.push_back(':');
  bound.append(std::to_string(port));
  return bound;
}

// The readiness probe: the instance can serve writes now.
Task<Status> ProbeDatabase(std::shared_ptr<db::Database> db, std::chrono::milliseconds max_wait) {
  co_return co_await db->CheckWritable(max_wait);
}

std::chrono::milliseconds SchemaCheckLimit() {
  using namespace std::chrono_literals;
  return SecondsSetting("TARNWICK_DB_SCHEMA_CHECK_TIMEOUT").value_or(2s);
}

// The server never migrates, but a schema that a newer build made may hold what this one would
// misread or break, so it refuses to start on one. The pool connects lazily and the service
// starts while the database is down; the check therefore waits only a moment for an answer
// (TARNWICK_DB_SCHEMA_CHECK_TIMEOUT, 0 skips it) and is left out, silently, when none comes.
void RefuseNewerSchema(const db::ConnectionSettings& settings) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds limit = SchemaCheckLimit();
  if (limit == 0ms) return;
  Result<db::SchemaStatus> status = db::ReadSchemaStatus(settings, db::EmbeddedMigrations(), limit);
  if (!status || !status->newer()) return;
  StandardLog(stderr, "the database's schema is at version " + std::to_string(status->version()) +
                          ", newer than this build knows (" + std::to_string(status->newest_known) +
                          "); start a build that knows it, or restore an older database");
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
}

}  // namespace

void ReadOptionalSettings() {
  InitLogFormatFromEnvironment();
  web::ReadServerSettings();
  static_cast<void>(StopTimesFromEnvironment());
  static_cast<void>(SchemaCheckLimit());
  static_cast<void>(db::PoolOptionsFromEnvironment());
  static_cast<void>(crypto::HasherOptionsFromEnvironment());
  static_cast<void>(metrics::OperatorOptionsFromEnvironment());
  static_cast<void>(LoginThrottleOptionsFromEnvironment());
  static_cast<void>(IdempotencyKeyLifetimeFromEnvironment());
  static_cast<void>(web::DefaultTrustedProxies());
}

Server NewServer() {
  Server server;

  Result<Config> config = NewConfig();
  if (!config) {
    StandardLog(stderr, config.error().message);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
  }
  if (Status key = CheckSigningKeys(config->Token); !key) {
    StandardLog(stderr, key.error().message);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
  }
  for (const std::string& warning : ShortKeyWarnings(config->Token)) StandardLog(stderr, warning);
  // A value that does not parse would otherwise leave its default in place unnoticed.
  ReadOptionalSettings();
  if (const std::vector<std::string> bad = BadSettings(); !bad.empty()) {
    for (const std::string& line : bad) StandardLog(stderr, ShownBadSetting(line));
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
  }

  // The pool takes the settings as keyword/value pairs: a value holding a blank, a quote or
  // "key=value" text stays one value instead of turning into further connection keywords.
  // Before any layer object exists: the database pools and the hashing queue register their
  // gauges when they are made.
  server.metrics_address_ = config->Operator.MetricsAddress;
  if (!server.metrics_address_.empty()) metrics::Enable();

  const DBConfig& db_config = config->DB;
  const db::ConnectionSettings db_settings = ConnectionSettingsOf(db_config);
  RefuseNewerSchema(db_settings);
  Result<std::shared_ptr<db::Database>> db = db::Open(db_config.Driver, db_settings);
  if (!db) Panic("connection error");
  if (*db == nullptr) Panic("db nil");
  std::shared_ptr<db::Database> handle = std::move(*db);
  server.db_ = handle;

  server.jwtSvc_ = NewJwtService(config->Token);
  auto todos_repository = NewTodosRepository(handle);
  auto user_repository = NewUserRepository(handle);
  server.todosUC_ = NewTodosUseCase(std::move(todos_repository));
  server.userUC_ = NewUserUseCase(std::move(user_repository));
  server.authUC_ = NewAuthenticateUsecase(server.userUC_, server.jwtSvc_);
  // Read now, with the other settings, though the controllers are made later.
  (void)web::DefaultTrustedProxies();

  server.engine_ = web::Engine::New();
  // ":PORT" listens on every local address; TARNWICK_API_HOST narrows it to one ("[::1]:PORT").
  const std::string& listen_host = config->API.ApiHost;
  server.host_ =
      (listen_host.find(':') != std::string::npos ? "[" + listen_host + "]" : listen_host) + ":" +
      config->API.ApiPort;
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

void Server::startOperators() {
  if (metrics_address_.empty()) return;
  metrics::Registry& registry = metrics::Global();
  collectors_.push_back(registry.AddCollector([engine = engine_.get()](metrics::TextWriter& out) {
    out.Family("tarnwick_http_open_connections", "Open client connections of the API.",
               metrics::Type::kGauge);
    out.Sample("tarnwick_http_open_connections", static_cast<double>(engine->OpenConnections()));
  }));
  collectors_.push_back(registry.AddCollector(metrics::WriteProcessMetrics));
  collectors_.push_back(registry.AddCollector([](metrics::TextWriter& out) {
    out.Family("tarnwick_build_info", "The running build; the value is always 1.",
               metrics::Type::kGauge);
    const metrics::Label version[] = {{"version", TARNWICK_VERSION}};
    out.Sample("tarnwick_build_info", version, 1.0);
  }));
  const metrics::OperatorOptions options = metrics::OperatorOptionsFromEnvironment();
  operators_ = std::make_unique<metrics::OperatorServer>(
      registry, [db = db_, wait = options.ready_max_wait] { return ProbeDatabase(db, wait); },
      options);
  auto started = operators_->Start(metrics_address_);
  if (!started) {
    Panic("operators' listener not running on " + metrics_address_ + ", because error " +
          started.error().message);
  }
  operators_port_ = *started;
}

void Server::Run() {
  initRoute();
  if (Status site = engine_->LoadSite(); !site) {
    StandardLog(stderr, site.error().message);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before the server's threads start
  }
  startOperators();
  // The default cap on API connections leaves room for the database pools (one per io thread,
  // and the operators' listener's) and for the operators' listener with its own cap.
  const auto pool_size = static_cast<std::size_t>(
      std::max(1, db::PoolOptionsFromEnvironment().connections_per_thread));
  engine_->ReserveDescriptors(
      {.per_io_thread = pool_size,
       .besides = metrics_address_.empty()
                      ? 0
                      : metrics::OperatorServer::DescriptorsAtMost(
                            metrics::OperatorOptionsFromEnvironment(), pool_size)});
  // SIGTERM and SIGINT stop gracefully: no new connections, the requests in flight answered,
  // then the process ends by the signal as it always did.
  web::Engine& engine = *engine_;
  metrics::OperatorServer* operators = operators_.get();
  const StopTimes stop_times = StopTimesFromEnvironment();
  // Idle connections stay open a moment, answering with "Connection: close": a load balancer
  // may be sending on one just now, and closing it under that request would lose it.
  runtime::WatchStopSignals({.begin =
                                 [&engine, operators] {
                                   // Readiness goes first, so that a balancer stops sending here at
                                   // once.
                                   if (operators != nullptr) operators->BeginStop();
                                   engine.Shutdown();
                                 },
                             .close_idle = [&engine] { engine.CloseIdleConnections(); },
                             .done = [&engine] { return engine.OpenConnections() == 0; },
                             .idle_grace = stop_times.idle_grace,
                             .timeout = stop_times.timeout});
  Result<std::uint16_t> port = engine_->Start(host_);
  if (!port) {
    Panic("server not running on host " + host_ + ", becauce error " + port.error().message);
  }
  // Debug mode has said where it listens already, on standard output.
  if (web::CurrentMode() != web::Mode::kDebug) {
    std::string where = "listening: API on " + BoundAddress(host_, *port);
    where += operators_
                 ? "; operators' listener on " + BoundAddress(metrics_address_, operators_port_)
                 : "; operators' listener off";
    StandardLog(stderr, where, LogLevel::kInfo);
  }
  engine_->Wait();
}

}  // namespace tarnwick
