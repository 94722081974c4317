// A server with the "/api/v1" group and no routes: every request takes the not-found path, the
// web layer's hot path without any database. Used by bench/http_404.sh.
#include <string>

#include "base/console.h"
#include "web/engine.h"

int main(int argc, char** argv) {
  tarnwick::web::InitModeFromEnvironment();
  auto engine = tarnwick::web::Engine::New();
  engine->Group("/api/v1");
  std::string address = argc > 1 ? argv[1] : ":8080";
  if (auto served = engine->Run(address); !served) tarnwick::Panic(served.error().message);
  return 0;
}
