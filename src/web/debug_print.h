#pragma once

#include <cstdio>
#include <string_view>

namespace tarnwick::web {

// In debug mode, writes "[TARNWICK-debug] " + text to `stream` with one write (a line feed is
// added when `text` lacks one); in the other modes, nothing.
void DebugPrint(std::string_view text, std::FILE* stream = stdout);

}  // namespace tarnwick::web
