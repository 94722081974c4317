// tarnwick-admin: operator commands that work on the database directly, with the server's own
// .env and settings. The first administrator cannot be made through the API (registration always
// makes plain users), so it is made here.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/dotenv.h"
#include "db/database.h"
#include "repository/user_repository.h"
#include "runtime/io_runtime.h"
#include "utils/crypto/password_hasher.h"

namespace tarnwick {
namespace {

constexpr std::string_view kUsage =
    "usage: tarnwick-admin create-user --username NAME --role ROLE\n"
    "  Reads the password from standard input (one line; not echoed on a terminal).\n";

int Failure(std::string_view message) {
  std::cerr << "tarnwick-admin: " << message << '\n';
  return 1;
}

// One line from standard input without its line end; terminal echo is off while it is typed.
bool ReadPassword(std::string& password) {
  bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::cerr << "Password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << '\n';
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return got;
}

int CreateUser(const std::vector<std::string_view>& args) {
  std::string username;
  std::string role;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--username" && i + 1 < args.size()) {
      username = args[++i];
    } else if (args[i] == "--role" && i + 1 < args.size()) {
      role = args[++i];
    } else {
      return Failure("unknown argument: " + std::string(args[i]) + "\n" + std::string(kUsage));
    }
  }
  if (username.empty()) return Failure("--username must not be empty");
  if (role.empty()) return Failure("--role must not be empty");

  if (!LoadDotEnv(".env")) return Failure("cannot load .env from the working directory");
  auto config = NewConfig();
  if (!config) return Failure(config.error().message);

  std::string password;
  if (!ReadPassword(password)) return Failure("no password on standard input");
  auto hash = crypto::HashPasswordNow(password);
  if (!hash) return Failure("failed to hash password: " + hash.error().message);

  auto db = db::Open(config->DB.Driver, db::ConnectionSettings{.host = config->DB.Host,
                                                               .port = config->DB.Port,
                                                               .user = config->DB.Username,
                                                               .password = config->DB.Password,
                                                               .dbname = config->DB.Database});
  if (!db) return Failure(db.error().message);
  auto users = NewUserRepository(*db);

  runtime::IoThread io;
  io.Start();
  auto created = io.RunBlocking(
      users->Create(UserCredential{.Id = "", .Username = username, .Password = *hash, .Role = role}));
  if (!created) return Failure(created.error().message);
  std::cout << "created user \"" << username << "\" with role \"" << role << "\"\n";
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cerr << tarnwick::kUsage;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "create-user") {
    return tarnwick::CreateUser(std::vector<std::string_view>(args.begin() + 1, args.end()));
  }
  std::cerr << "tarnwick-admin: unknown command: " << args[0] << '\n' << tarnwick::kUsage;
  return 2;
}
