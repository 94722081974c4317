#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <malloc.h>

#include "base/console.h"
#include "base/log_format.h"
#include "check_config.h"
#include "command_line.h"
#include "config/dotenv.h"
#include "runtime/stop_signals.h"
#include "server.h"
#include "web/engine.h"

namespace {

// Whether the environment sets glibc's own value for `tunable` ("trim_threshold"), which then
// stands: through GLIBC_TUNABLES (glibc.malloc.<tunable>) or the older MALLOC_<TUNABLE>_.
bool MallocTunableGiven(std::string_view tunable, const char* legacy_name) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");  // NOLINT(concurrency-mt-unsafe)
  if (tunables != nullptr &&
      std::string_view(tunables).find("glibc.malloc." + std::string(tunable)) !=
          std::string_view::npos) {
    return true;
  }
  return std::getenv(legacy_name) != nullptr;  // NOLINT(concurrency-mt-unsafe)
}

// How the allocator hands memory back; docs/performance.md ("Memory returned to the system")
// has the figures. Called before any other thread starts.
void SetMemoryReturnPolicy() {
  // Blocks of a megabyte or more (the answers of large lists) get pages of their own, which go
  // back to the system when freed. Left alone, glibc raises this threshold each time such a block
  // is freed, keeps later ones in its heap and seldom returns that memory: after a thousand
  // clients of a 1.5 MB list had gone, hundreds of megabytes stayed resident.
  if (!MallocTunableGiven("mmap_threshold", "MALLOC_MMAP_THRESHOLD_")) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  }
  // Fixing that threshold also fixes the trim threshold at glibc's 128 KiB: every list then
  // grew the heap for its result and gave the pages back when freed, and the page faults and
  // TLB flushes of that churn cost more than the list itself. Up to 16 MiB of free heap is kept
  // for the next request instead.
  if (!MallocTunableGiven("trim_threshold", "MALLOC_TRIM_THRESHOLD_")) {
    mallopt(M_TRIM_THRESHOLD, 16 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = tarnwick::ParseCommandLine(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  if (!command) {
    tarnwick::WriteWhole(stderr, command.error().message + "\n" + std::string(tarnwick::Usage()));
    return 2;
  }
  switch (*command) {
    case tarnwick::Command::kHelp:
      tarnwick::WriteWhole(stdout, tarnwick::Usage());
      return 0;
    case tarnwick::Command::kVersion:
      tarnwick::WriteWhole(stdout, "tarnwick " + std::string(tarnwick::Version()) + "\n");
      return 0;
    case tarnwick::Command::kCheckConfig:
      return tarnwick::CheckConfig();
    case tarnwick::Command::kServe:
      break;
  }

  SetMemoryReturnPolicy();

  // Before any thread starts, so that every thread inherits the mask: the stop signals are taken
  // by the server's own watcher, which stops gracefully.
  tarnwick::runtime::BlockStopSignals();

  // The format of the process's own lines, first from the real environment (an unknown mode's
  // stop below is written in it), then again once .env is in.
  tarnwick::InitLogFormatFromEnvironment();
  // The mode comes from the real environment only: it is read before .env is loaded.
  tarnwick::web::InitModeFromEnvironment();

  // Written straight to the descriptor: an abnormal stop later on ends the process without
  // flushing stdio buffers, and the banner must not be lost with them.
  tarnwick::WriteWhole(stdout, "Tarnwick JWT\n");

  const bool loaded = tarnwick::LoadDotEnv(".env").has_value();
  tarnwick::InitLogFormatFromEnvironment();
  if (!loaded) {
    tarnwick::StandardLog(stderr, "Error loading .env file");
    return 1;
  }

  tarnwick::Server server = tarnwick::NewServer();
  server.Run();
  return 0;
}
