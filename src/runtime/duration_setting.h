#pragma once

#include <chrono>

namespace tarnwick::runtime {

// A time limit from the environment, in seconds ("60", "0.5"; "0" switches it off). Unset,
// empty or unreadable leaves `fallback`. Read at start-up, before any thread that could change
// the environment runs.
[[nodiscard]] std::chrono::milliseconds SecondsSetting(const char* name,
                                                       std::chrono::milliseconds fallback);

}  // namespace tarnwick::runtime
