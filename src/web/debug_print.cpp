#include "web/debug_print.h"

#include <string>

#include "base/console.h"
#include "web/engine.h"
#include "web/log_batch.h"

namespace tarnwick::web {

void DebugPrint(std::string_view text, std::FILE* stream) {
  if (CurrentMode() != Mode::kDebug) return;
  FlushLogLines();  // the request lines finished before this text come before it
  std::string line = "[TARNWICK-debug] ";
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteWhole(stream, line);
}

}  // namespace tarnwick::web
