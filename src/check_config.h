#pragma once

namespace tarnwick {

// `tarnwick --check-config`: loads .env and reads every setting as a start would, tries one
// connection to the database within a short limit, prints the effective settings (secrets as
// "*") on standard output and every problem found on standard error, one line each. Starts
// nothing else. Returns the exit status: 0 without problems, 1 with.
[[nodiscard]] int CheckConfig();

}  // namespace tarnwick
