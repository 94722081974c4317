#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// What the process was asked to do.
enum class Command { kServe, kHelp, kVersion, kCheckConfig };

// The arguments after the program's name: none serves; one of --help, --version and
// --check-config names its command. Anything else fails with a line that says why.
[[nodiscard]] Result<Command> ParseCommandLine(std::span<const char* const> args);

// The text --help prints.
[[nodiscard]] std::string_view Usage();

// The build's version ("0.1.0"), as the package and the tarnwick_build_info metric give it.
[[nodiscard]] std::string_view Version();

}  // namespace tarnwick
