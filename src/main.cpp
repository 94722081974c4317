#include <cstdio>

#include <malloc.h>

#include "base/console.h"
#include "config/dotenv.h"
#include "runtime/stop_signals.h"
#include "server.h"
#include "web/engine.h"

int main() {
  // Blocks of a megabyte or more (the answers of large lists) get pages of their own, which go
  // back to the system when freed. Left alone, glibc raises this threshold each time such a block
  // is freed, keeps later ones in its heap and seldom returns that memory: after a thousand
  // clients of a 1.5 MB list had gone, hundreds of megabytes stayed resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread yet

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
