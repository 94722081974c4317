// tarnwick-admin: operator commands that work on the database directly, with the server's own
// .env and settings. The first administrator cannot be made through the API (registration always
// makes plain users), so it is made here; so are role changes, which the API does not offer.
//
// Every command prints what it did on standard output and ends with status 0, or prints one
// "tarnwick-admin: ..." line on standard error and ends with status 1. Passwords and hashes are
// never printed.
#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "admin/migrate_command.h"
#include "base/hex.h"
#include "config/config.h"
#include "config/connection_settings.h"
#include "config/dotenv.h"
#include "db/database.h"
#include "repository/user_repository.h"
#include "runtime/io_runtime.h"
#include "utils/crypto/bcrypt.h"

namespace tarnwick {
namespace {

constexpr std::string_view kUsage =
    "usage: tarnwick-admin COMMAND [OPTIONS]\n"
    "  create-user --username NAME --role ROLE\n"
    "      Creates an account. Reads its password from standard input: one line from a pipe, or\n"
    "      typed twice without echo on a terminal. An empty password is refused.\n"
    "  reset-password --username NAME\n"
    "      Sets a new password for an account, read as for create-user.\n"
    "  delete-user --username NAME [--yes]\n"
    "      Deletes an account together with its to-do items, after saying how many. Asks for\n"
    "      confirmation on a terminal; without one, --yes is required.\n"
    "  list-users [--role ROLE]\n"
    "      Lists the accounts by id: id, user name and role, tab-separated, one a line.\n"
    "  set-role --username NAME --role admin|user\n"
    "      Changes the role of an account.\n"
    "  migrate [--status]\n"
    "      Applies the schema migrations the database lacks, each once, in order, in a\n"
    "      transaction of its own; safe to run from several hosts at once. With --status, lists\n"
    "      each migration (version, name, state, time applied; tab-separated), changing nothing.\n"
    "  --help\n"
    "      Prints this text.\n"
    "Every command reads .env from the working directory, as the server does.\n";

// "--help" or "-h" in place of the command, or among a command's options.
bool AsksForHelp(const std::vector<std::string_view>& args) {
  return std::find(args.begin(), args.end(), "--help") != args.end() ||
         std::find(args.begin(), args.end(), "-h") != args.end();
}

int Failure(std::string_view message) {
  std::cerr << "tarnwick-admin: " << message << '\n';
  return 1;
}

// A user name as one safe line for the operator's terminal: names are free text, and a stored
// escape sequence or line break must neither drive the terminal nor forge a row of a listing.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendEscapedByte(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + Printable(text) + "\""; }

// "--name value" pairs; each name at most once, only the names a command accepts.
Result<std::map<std::string, std::string, std::less<>>> ParseOptions(
    const std::vector<std::string_view>& args, std::initializer_list<std::string_view> accepted) {
  std::map<std::string, std::string, std::less<>> options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    bool known = false;
    for (std::string_view name : accepted) known = known || args[i] == name;
    if (!known) {
      return Fail("unknown argument: " + std::string(args[i]) + "\n" + std::string(kUsage));
    }
    if (i + 1 == args.size()) return Fail(std::string(args[i]) + " needs a value");
    if (!options.emplace(std::string(args[i]), std::string(args[i + 1])).second) {
      return Fail(std::string(args[i]) + " given twice");
    }
  }
  return options;
}

std::string OptionOr(const std::map<std::string, std::string, std::less<>>& options,
                     std::string_view name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

// The server's settings, from the same .env and environment.
Result<Config> LoadSettings() {
  if (!LoadDotEnv(".env")) return Fail("cannot load .env from the working directory");
  return NewConfig();
}

// An io thread for the tool's statements and the database handle they run on. The handle's
// connections are registered with the thread's loop, so its last reference is dropped on that
// loop while it still runs; anything else holding the handle must be gone first.
class DatabaseSession {
 public:
  static Result<std::unique_ptr<DatabaseSession>> Open(const Config& config) {
    auto db = db::Open(config.DB.Driver, ConnectionSettingsOf(config.DB));
    if (!db) return std::unexpected(std::move(db).error());
    return std::unique_ptr<DatabaseSession>(new DatabaseSession(std::move(*db)));
  }
  ~DatabaseSession() {
    io_.RunBlocking([](std::shared_ptr<db::Database> last) -> Task<void> {
      last.reset();
      co_return;
    }(std::move(db_)));
  }
  DatabaseSession(const DatabaseSession&) = delete;
  DatabaseSession& operator=(const DatabaseSession&) = delete;

  [[nodiscard]] const std::shared_ptr<db::Database>& db() const { return db_; }
  template <class T>
  T Run(Task<T> task) {
    return io_.RunBlocking(std::move(task));
  }

 private:
  explicit DatabaseSession(std::shared_ptr<db::Database> db) : db_(std::move(db)) { io_.Start(); }

  runtime::IoThread io_;  // first, so that it outlives the handle
  std::shared_ptr<db::Database> db_;
};

// One statement, run to its end on an io thread of its own.
Result<db::QueryResult> RunStatement(const Config& config, std::string_view sql,
                                     std::span<const std::string_view> params) {
  auto session = DatabaseSession::Open(config);
  if (!session) return std::unexpected(std::move(session).error());
  return (*session)->Run((*session)->db()->Query(sql, params));
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

// One line from standard input without its line end, after `prompt` on standard error when it is
// a terminal. `hidden`: terminal echo is off while it is typed (switched off before the prompt
// shows, so that nothing typed early is echoed either).
bool ReadLine(std::string& line, std::string_view prompt, bool hidden) {
  const bool terminal = StdinIsTerminal();
  termios saved{};
  const bool silenced = terminal && hidden && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (silenced) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
  }
  if (terminal) std::cerr << prompt << std::flush;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (silenced) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << '\n';
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got;
}

// A new password. From a pipe one line, so that scripts can feed it; on a terminal it is typed
// twice, since a slip that nobody saw would lock the account out. Empty is refused either way.
Result<std::string> ReadNewPassword() {
  std::string password;
  if (!ReadLine(password, "Password: ", true)) return Fail("no password on standard input");
  if (password.empty()) return Fail("the password must not be empty");
  if (StdinIsTerminal()) {
    std::string again;
    if (!ReadLine(again, "Password again: ", true)) return Fail("no password on standard input");
    if (again != password) return Fail("the two passwords differ");
  }
  return password;
}

// The new password's hash, read and hashed before any connection is opened.
Result<std::string> ReadNewPasswordHash() {
  auto password = ReadNewPassword();
  if (!password) return std::unexpected(std::move(password).error());
  auto hash = crypto::HashPasswordNow(*password);
  if (!hash) return Fail("failed to hash password: " + hash.error().message);
  return hash;
}

int CreateUser(const std::vector<std::string_view>& args) {
  auto options = ParseOptions(args, {"--username", "--role"});
  if (!options) return Failure(options.error().message);
  std::string username = OptionOr(*options, "--username");
  std::string role = OptionOr(*options, "--role");
  if (username.empty()) return Failure("--username must not be empty");
  if (role.empty()) return Failure("--role must not be empty");

  auto config = LoadSettings();
  if (!config) return Failure(config.error().message);

  auto hash = ReadNewPasswordHash();
  if (!hash) return Failure(hash.error().message);

  auto session = DatabaseSession::Open(*config);
  if (!session) return Failure(session.error().message);
  auto users = NewUserRepository((*session)->db());
  auto created = (*session)->Run(users->Create(
      UserCredential{.Id = "", .Username = username, .Password = *hash, .Role = role}));
  if (!created) return Failure(created.error().message);
  std::cout << "created user " << Quoted(username) << " with role " << Quoted(role) << "\n";
  return 0;
}

int ResetPassword(const std::vector<std::string_view>& args) {
  auto options = ParseOptions(args, {"--username"});
  if (!options) return Failure(options.error().message);
  std::string username = OptionOr(*options, "--username");
  if (username.empty()) return Failure("--username must not be empty");

  auto config = LoadSettings();
  if (!config) return Failure(config.error().message);
  auto hash = ReadNewPasswordHash();
  if (!hash) return Failure(hash.error().message);

  std::array<std::string_view, 2> params{username, *hash};
  auto rows = RunStatement(
      *config, "UPDATE mst_user SET password = $2 WHERE username = $1 RETURNING id", params);
  if (!rows) return Failure("cannot reset the password: " + rows.error().message);
  if (rows->Rows() == 0) return Failure("no user named " + Quoted(username));
  // A token is checked by its signature alone: those issued before stay valid until they expire.
  std::cout << "reset the password of user " << Quoted(username) << "\n"
            << "tokens issued before stay valid until they expire (at most one hour)\n";
  return 0;
}

// "1 to-do item", "3 to-do items".
std::string Items(std::string_view count) {
  return std::string(count) + (count == "1" ? " to-do item" : " to-do items");
}

// Asks `question` on the terminal; true for "y" or "yes".
bool Confirmed(std::string_view question) {
  std::string answer;
  if (!ReadLine(answer, std::string(question) + " [y/N] ", false)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// An account's to-do items reference it, so they go with it, in one statement: the count the
// operator confirmed is checked against what was deleted, and nothing is left half done.
int DeleteUser(std::vector<std::string_view> args) {
  const auto yes = std::find(args.begin(), args.end(), std::string_view("--yes"));
  const bool confirmed_by_flag = yes != args.end();
  if (confirmed_by_flag) args.erase(yes);
  auto options = ParseOptions(args, {"--username"});
  if (!options) return Failure(options.error().message);
  std::string username = OptionOr(*options, "--username");
  if (username.empty()) return Failure("--username must not be empty");
  if (!confirmed_by_flag && !StdinIsTerminal()) {
    return Failure("delete-user asks for confirmation on a terminal; give --yes to delete " +
                   Quoted(username) + " without asking");
  }

  auto config = LoadSettings();
  if (!config) return Failure(config.error().message);
  auto session = DatabaseSession::Open(*config);
  if (!session) return Failure(session.error().message);
  std::array<std::string_view, 1> name{username};
  auto found = (*session)->Run((*session)->db()->Query(
      "SELECT u.id, count(t.id) FROM mst_user u LEFT JOIN mst_todos t ON t.user_id = u.id "
      "WHERE u.username = $1 GROUP BY u.id",
      name));
  if (!found) return Failure("cannot delete the user: " + found.error().message);
  if (found->Rows() == 0) return Failure("no user named " + Quoted(username));
  const std::string id(found->Value(0, 0));
  const std::string items(found->Value(0, 1));
  if (!confirmed_by_flag && !Confirmed("delete user " + Quoted(username) + " (id " + id +
                                       ") and its " + Items(items) + "?")) {
    return Failure("not confirmed; nothing deleted");
  }

  std::array<std::string_view, 1> key{id};
  auto deleted = (*session)->Run((*session)->db()->Query(
      "WITH gone_todos AS (DELETE FROM mst_todos WHERE user_id = $1 RETURNING 1), "
      "gone_user AS (DELETE FROM mst_user WHERE id = $1 RETURNING 1) "
      "SELECT (SELECT count(*) FROM gone_user), (SELECT count(*) FROM gone_todos)",
      key));
  if (!deleted) return Failure("cannot delete the user: " + deleted.error().message);
  if (deleted->Value(0, 0) != "1") return Failure("no user named " + Quoted(username));
  std::cout << "deleted user " << Quoted(username) << " (id " << id << ") and its "
            << Items(deleted->Value(0, 1)) << "\n"
            << "tokens issued to it before stay valid until they expire (at most one hour)\n";
  return 0;
}

int ListUsers(const std::vector<std::string_view>& args) {
  auto options = ParseOptions(args, {"--role"});
  if (!options) return Failure(options.error().message);
  bool filtered = options->contains("--role");
  std::string role = OptionOr(*options, "--role");

  auto config = LoadSettings();
  if (!config) return Failure(config.error().message);

  // The password column is never selected, so no hash can reach the output.
  std::array<std::string_view, 1> filter{role};
  auto rows =
      filtered ? RunStatement(*config,
                              "SELECT id, username, role FROM mst_user WHERE role = $1 "
                              "ORDER BY id",
                              filter)
               : RunStatement(*config, "SELECT id, username, role FROM mst_user ORDER BY id", {});
  if (!rows) return Failure("cannot list users: " + rows.error().message);

  std::string out = "id\tusername\trole\n";
  for (int row = 0; row < rows->Rows(); ++row) {
    out.append(rows->Value(row, 0))
        .append("\t")
        .append(Printable(rows->Value(row, 1)))
        .append("\t")
        .append(Printable(rows->Value(row, 2)))
        .append("\n");
  }
  std::cout << out;
  return 0;
}

int SetRole(const std::vector<std::string_view>& args) {
  auto options = ParseOptions(args, {"--username", "--role"});
  if (!options) return Failure(options.error().message);
  std::string username = OptionOr(*options, "--username");
  std::string role = OptionOr(*options, "--role");
  if (username.empty()) return Failure("--username must not be empty");
  // The API lets an administrator store any role text; here only the two roles that the routes
  // admit are offered, so a typing slip cannot lock an account out of every route.
  if (role != "admin" && role != "user") return Failure("--role must be \"admin\" or \"user\"");

  auto config = LoadSettings();
  if (!config) return Failure(config.error().message);

  // One statement that changes the row and reports the role it had before.
  std::array<std::string_view, 2> params{username, role};
  auto rows = RunStatement(*config,
                           "UPDATE mst_user AS u SET role = $2 "
                           "FROM (SELECT id, role FROM mst_user WHERE username = $1 FOR UPDATE) "
                           "AS old WHERE u.id = old.id RETURNING old.role",
                           params);
  if (!rows) return Failure("cannot change the role: " + rows.error().message);
  if (rows->Rows() == 0) return Failure("no user named " + Quoted(username));

  std::string before(rows->Value(0, 0));
  if (before == role) {
    std::cout << "user " << Quoted(username) << " already has role " << Quoted(role)
              << "; nothing changed\n";
    return 0;
  }
  // A token carries the role of its login and is checked by its signature alone, so the change
  // reaches a client only at its next login.
  std::cout << "changed the role of user " << Quoted(username) << " from " << Quoted(before)
            << " to " << Quoted(role) << "\n"
            << "tokens issued before keep the role " << Quoted(before)
            << " until they expire (at most one hour)\n";
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << tarnwick::kUsage;
    return 2;
  }
  if (tarnwick::AsksForHelp(args)) {
    std::cout << tarnwick::kUsage;
    return 0;
  }
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (args[0] == "create-user") return tarnwick::CreateUser(rest);
  if (args[0] == "reset-password") return tarnwick::ResetPassword(rest);
  if (args[0] == "delete-user") return tarnwick::DeleteUser(rest);
  if (args[0] == "list-users") return tarnwick::ListUsers(rest);
  if (args[0] == "set-role") return tarnwick::SetRole(rest);
  if (args[0] == "migrate") return tarnwick::admin::RunMigrate(rest);
  std::cerr << "tarnwick-admin: unknown command: " << args[0] << '\n' << tarnwick::kUsage;
  return 2;
}
