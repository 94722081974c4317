#pragma once

// Internal to the web layer: small text helpers of the HTTP server's files.
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace tarnwick::web {

inline std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

}  // namespace tarnwick::web
