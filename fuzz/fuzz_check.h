#pragma once

// What a fuzz target does when a property fails: print why and abort, which libFuzzer reports as
// a crash and saves the input for.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwick::fuzz {

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) Broken(what, detail);
}

}  // namespace tarnwick::fuzz
