#include <cstdio>

#include "config/dotenv.h"
#include "runtime/stop_signals.h"
#include "server.h"
#include "utils/console.h"
#include "web/engine.h"

int main() {
  // Before any thread starts, so that every thread inherits the mask: the stop signals are taken
  // by the server's own watcher, which stops gracefully.
  tarnwick::runtime::BlockStopSignals();

  // The mode comes from the real environment only: it is read before .env is loaded.
  tarnwick::web::InitModeFromEnvironment();

  // Written straight to the descriptor: an abnormal stop later on ends the process without
  // flushing stdio buffers, and the banner must not be lost with them.
  tarnwick::WriteWhole(stdout, "Tarnwick JWT\n");

  if (!tarnwick::LoadDotEnv(".env")) {
    tarnwick::StandardLog(stderr, "Error loading .env file");
    return 1;
  }

  tarnwick::Server server = tarnwick::NewServer();
  server.Run();
  return 0;
}
