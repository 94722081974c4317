#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick {

// Parses `input`, the text of an environment file, into name/value pairs, in file order (a name may
// occur more than once; the last one counts when applied). Fails, with a description of the first
// fault, on a malformed file.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(
    std::string_view input);

// Reads and parses the file at `path` and puts every pair into the process environment, except
// names that were present in the environment before loading started. On any failure nothing is
// set.
[[nodiscard]] Status LoadDotEnv(const std::string& path = ".env");

}  // namespace tarnwick
