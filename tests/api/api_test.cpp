// The API description and the server agree: the same routes, the same routes guarded, and each
// guarded route admits exactly the roles the description names.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/http/http_client.h"
#include "support/process/process.h"

namespace tarnwick {
namespace {

// What a route is to a client: whether it takes a token and, if so, which roles it admits.
struct Access {
  bool guarded = false;
  std::set<std::string> roles;
  bool operator==(const Access&) const = default;
};
using Routes = std::map<std::pair<std::string, std::string>, Access>;  // (METHOD, path)

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::set<std::string> RoleList(const std::string& list) {  // "admin, user"
  std::set<std::string> roles;
  std::stringstream stream(list);
  std::string role;
  while (std::getline(stream, role, ',')) {
    role.erase(0, role.find_first_not_of(' '));
    role.erase(role.find_last_not_of(' ') + 1);
    if (!role.empty()) roles.insert(role);
  }
  return roles;
}

// The operations under "paths:" of the description. The document keeps one layout (two spaces
// per level, every operation states its own security), which this reader relies on and checks.
Routes DescribedRoutes(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  static const std::regex kPath(R"(^  (/\S*):$)");
  static const std::regex kMethod(R"(^    (get|put|post|delete|patch|head|options|trace):$)");
  static const std::regex kPublic(R"(^      security: \[\]$)");
  static const std::regex kGuarded(R"(^        - bearerAuth: \[([^\]]*)\]$)");
  Routes routes;
  std::string line;
  std::string path;
  std::pair<std::string, std::string> operation;
  bool in_paths = false;
  bool in_security = false;
  std::set<std::pair<std::string, std::string>> stated;
  std::smatch match;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (std::regex_match(line, match, kPath)) {
      path = match[1];
    } else if (std::regex_match(line, match, kMethod)) {
      operation = {Upper(match[1]), path};
      routes[operation] = Access{};
    } else if (std::regex_match(line, kPublic)) {
      stated.insert(operation);
    } else if (line == "      security:") {
      in_security = true;
      continue;
    } else if (in_security && std::regex_match(line, match, kGuarded)) {
      routes[operation] = Access{.guarded = true, .roles = RoleList(match[1])};
      stated.insert(operation);
    }
    in_security = false;
  }
  for (const auto& [key, access] : routes) {
    if (!stated.contains(key)) {
      throw std::runtime_error(key.first + " " + key.second + " states no security of its own");
    }
  }
  return routes;
}

// The routes the server prints in debug mode, with ":id" written "{id}"; a chain longer than
// logger, recovery and endpoint holds the access-control handler.
Routes ServedRoutes(const std::string& stdout_text) {
  static const std::regex kLine(
      R"(^\[[^\]]+\] (GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS) +(\S+) +--> \S+ \((\d+) handlers\)$)");
  Routes routes;
  std::stringstream stream(stdout_text);
  std::string line;
  std::smatch match;
  while (std::getline(stream, line)) {
    if (!std::regex_match(line, match, kLine)) continue;
    std::string path = std::regex_replace(match[2].str(), std::regex(":([A-Za-z_]+)"), "{$1}");
    routes[{match[1], path}] = Access{.guarded = std::stoi(match[3]) > 3, .roles = {}};
  }
  return routes;
}

class DescriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* binary = std::getenv("TARNWICK_BINARY");
    if (binary == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
    dir_ = std::make_unique<test::ScopedTempDir>();
    auto port = test::FreePort();
    auto closed = test::FreePort();
    if (!port || !closed) throw std::runtime_error("no free port");
    port_ = *port;
    // No database is needed: access control answers before any statement, and a route that
    // admits the caller fails on the unreachable database instead.
    dir_->WriteFile(".env", "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string(*closed) +
                                "\nDB_PASSWORD=unused\nAPI_PORT=" + std::to_string(port_) +
                                "\nJWT_SIGNATURE_KEY=" + std::string(e2e::kSigningKey) + "\n");
    test::Environment env = test::BaseEnvironment();  // no mode variable: debug mode
    auto child = test::ChildProcess::Start(test::ProcessOptions{
        .binary = binary, .args = {}, .working_dir = dir_->path(), .environment = env});
    if (!child) throw std::runtime_error(child.error().message);
    server_ = std::make_unique<test::ChildProcess>(std::move(*child));
    if (!server_->WaitForStdout("Listening and serving HTTP on", std::chrono::seconds(20)) ||
        !server_->WaitForPort(port_, std::chrono::seconds(20))) {
      throw std::runtime_error("the server did not start; stderr: " + server_->Stderr());
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }

  static test_http::HttpResponse Call(const std::string& method, const std::string& target,
                                      const std::string& token) {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port_));
    if (!client) throw std::runtime_error(client.error().message);
    auto response = client->Request(method, target, {{"Authorization", "Bearer " + token}}, "{}");
    if (!response) throw std::runtime_error(response.error().message);
    return std::move(*response);
  }

  static inline std::unique_ptr<test::ScopedTempDir> dir_;
  static inline std::unique_ptr<test::ChildProcess> server_;
  static inline int port_ = 0;
};

TEST_F(DescriptionTest, DescribesExactlyTheServedRoutesAndWhichOfThemTakeAToken) {
  Routes described = DescribedRoutes(TARNWICK_OPENAPI_FILE);
  Routes served = ServedRoutes(server_->Stdout());
  ASSERT_FALSE(served.empty()) << server_->Stdout();

  // Preflights and the client's files are answered besides the routes; every path of the API
  // describes its preflight.
  std::set<std::pair<std::string, std::string>> described_keys;
  std::set<std::pair<std::string, std::string>> served_keys;
  std::set<std::string> preflight_paths;
  std::set<std::string> served_paths;
  for (const auto& [key, access] : described) {
    if (key.first == "OPTIONS") {
      preflight_paths.insert(key.second);
    } else if (key.second.starts_with("/api/v1/")) {
      described_keys.insert(key);
    }
  }
  for (const auto& [key, access] : served) {
    served_keys.insert(key);
    served_paths.insert(key.second);
  }
  EXPECT_EQ(described_keys, served_keys);
  EXPECT_EQ(preflight_paths, served_paths);
  for (const auto& [key, access] : served) {
    SCOPED_TRACE(key.first + " " + key.second);
    auto it = described.find(key);
    if (it != described.end()) {
      EXPECT_EQ(it->second.guarded, access.guarded);
    }
  }
}

TEST_F(DescriptionTest, EachGuardedRouteAdmitsExactlyTheDescribedRoles) {
  Routes described = DescribedRoutes(TARNWICK_OPENAPI_FILE);
  const std::string refused = R"({"err":"Unauthorized"})";
  for (const auto& [key, access] : described) {
    if (!access.guarded) continue;
    std::string target = std::regex_replace(key.second, std::regex(R"(\{[^}]+\})"), "1");
    for (const std::string role : {"admin", "user", "guest"}) {
      SCOPED_TRACE(key.first + " " + target + " as " + role);
      test_http::HttpResponse response = Call(key.first, target, e2e::TokenFor("1", role));
      if (access.roles.contains(role)) {
        // Admitted: the endpoint ran and met the unreachable database.
        EXPECT_EQ(response.status, 500) << response.body;
      } else {
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, refused);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
