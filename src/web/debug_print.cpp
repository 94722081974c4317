#include "web/debug_print.h"

#include <string>

#include "base/console.h"
#include "web/engine.h"

namespace tarnwick::web {

void DebugPrint(std::string_view text, std::FILE* stream) {
  if (CurrentMode() != Mode::kDebug) return;
  std::string line = "[TARNWICK-debug] ";
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteWhole(stream, line);
}

}  // namespace tarnwick::web
