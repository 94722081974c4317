/*
 * Turns the process's arguments into one Command and supplies the fixed texts for help and
 * version; it keeps no state and prints nothing itself.
 */
#include "command_line.h"

namespace tarnwick {

Result<Command> ParseCommandLine(std::span<const char* const> args) {
  if (args.empty()) return Command::kServe;
  // Counted before any text is compared, so two valid options fail as well: "--help --version"
  // gives "got 2".
  if (args.size() > 1)
    return Fail("tarnwick: one option at most, got " + std::to_string(args.size()));
  const std::string_view arg = args.front();
  if (arg == "--help" || arg == "-h") return Command::kHelp;
  if (arg == "--version") return Command::kVersion;
  if (arg == "--check-config") return Command::kCheckConfig;
  // The comparisons take the whole argument and its case, so "--Help", "--check-config=1" and an
  // empty argument all end here.
  return Fail("tarnwick: unknown argument \"" + std::string(arg) + "\"");
}

std::string_view Usage() {
  // Written by hand apart from ParseCommandLine, so a new option has to be added in both places.
  return "Usage: tarnwick [--check-config | --help | --version]\n"
         "\n"
         "Without an option, loads .env from the working directory, reads the settings from the\n"
         "environment and serves the to-do list API until SIGTERM or SIGINT stops it.\n"
         "\n"
         "  --check-config  load .env and the settings as a start would, try one connection to\n"
         "                  the database, print the effective settings (secrets as *) and every\n"
         "                  problem found; exit status 0 without problems, 1 with\n"
         "  --help          print this text\n"
         "  --version       print the version\n";
}

std::string_view Version() { return TARNWICK_VERSION; }

}  // namespace tarnwick
