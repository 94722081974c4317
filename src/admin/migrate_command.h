#pragma once

// `tarnwick-admin migrate [--status]`: brings the database's schema up to the migrations built
// into the tool, or lists which are applied and which are pending.
#include <span>
#include <string_view>

namespace tarnwick::admin {

// The exit status: 0 done, 1 failed (one "tarnwick-admin: ..." line on standard error), 2 for
// arguments it does not take.
[[nodiscard]] int RunMigrate(std::span<const std::string_view> args);

}  // namespace tarnwick::admin
