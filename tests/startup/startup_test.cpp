// Start-up of the real server binary: console output and exit statuses when start-up fails, and
// what a start that succeeds shows. The binary is named by TARNWICK_BINARY.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process/process.h"

namespace tarnwick::test {
namespace {

using std::chrono::seconds;

// Generous bounds: a sanitizer build on a busy machine starts slowly. They only keep a broken
// binary from hanging the run.
constexpr auto kExitBound = seconds(60);
constexpr auto kStartBound = seconds(60);

constexpr std::string_view kBanner = "Tarnwick JWT\n";
// A key of 32 bytes, which starts without a warning.
constexpr std::string_view kLongKey = "startup-test-key-0123456789abcdef";
// "YYYY/MM/DD HH:MM:SS message\n", the whole text and nothing else.
std::regex StandardLogLine(const std::string& message) {
  return std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message + "\n");
}

std::string Binary() {
  const char* binary = std::getenv("TARNWICK_BINARY");
  return binary != nullptr ? binary : "";
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Binary().empty())
        << "TARNWICK_BINARY must name the server binary (scripts/test.sh sets it)";
    Result<int> api = FreePort();
    Result<int> db = FreePort();
    ASSERT_TRUE(api && db);
    api_port_ = std::to_string(*api);
    db_port_ = std::to_string(*db);  // nothing listens there: the database is down
  }

  // Every setting the server needs, with the database on a port where nothing listens.
  Environment FullSettings() const {
    return {{"DB_HOST", "127.0.0.1"},
            {"DB_PORT", db_port_},
            {"DB_NAME", "todo_db"},
            {"DB_USER", "postgres"},
            {"DB_PASSWORD", "pw"},
            {"API_PORT", api_port_},
            {"JWT_SIGNATURE_KEY", std::string(kLongKey)}};
  }

  // Starts the binary in `dir_` with the base environment plus `extra`.
  Result<ChildProcess> Start(const Environment& extra) const {
    Environment env = BaseEnvironment();
    for (const auto& [name, value] : extra) env[name] = value;
    return ChildProcess::Start(ProcessOptions{
        .binary = Binary(), .args = {}, .working_dir = dir_.path(), .environment = env});
  }

  static std::string DotEnv(const Environment& settings) {
    std::string text;
    for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
    return text;
  }

  ScopedTempDir dir_;
  std::string api_port_;
  std::string db_port_;
};

TEST_F(StartupTest, FailuresBeforeServingEndWithStatusOne) {
  Environment settings = FullSettings();
  Environment without_password = settings;
  without_password.erase("DB_PASSWORD");
  Environment without_both = without_password;
  without_both.erase("JWT_SIGNATURE_KEY");
  Environment without_key = settings;
  without_key.erase("JWT_SIGNATURE_KEY");

  const struct {
    const char* name;
    Environment real;
    std::optional<std::string> dot_env;  // nullopt: no .env at all
    std::string message;
  } cases[] = {
      {"no .env, though every setting is in the environment", settings, std::nullopt,
       R"(Error loading \.env file)"},
      {"malformed .env", settings, "DB_HOST=x\nnot an assignment\n", R"(Error loading \.env file)"},
      {"password missing",
       {},
       DotEnv(without_password),
       "environment variable DB_PASSWORD is not set"},
      {"password and key missing",
       {},
       DotEnv(without_both),
       "environment variable DB_PASSWORD is not set"},
      {"key missing", {}, DotEnv(without_key), "environment variable JWT_SIGNATURE_KEY is not set"},
      {"empty password in the environment beats .env",
       {{"DB_PASSWORD", ""}},
       DotEnv(settings),
       "environment variable DB_PASSWORD is not set"},
      {"a listen host with a port",
       {{"TARNWICK_API_HOST", "127.0.0.1:8080"}},
       DotEnv(settings),
       R"(TARNWICK_API_HOST="127\.0\.0\.1:8080" is not an IP address or a host name that )"
       "resolves to one"},
      {"a listen host that does not resolve",
       {{"TARNWICK_API_HOST", "no-such-host.invalid"}},
       DotEnv(settings),
       R"(TARNWICK_API_HOST="no-such-host\.invalid" is not an IP address or a host name that )"
       "resolves to one"},
      {"an unknown TLS mode",
       {{"TARNWICK_DB_SSLMODE", "verify"}},
       DotEnv(settings),
       R"(TARNWICK_DB_SSLMODE="verify" is not one of disable, allow, prefer, require, )"
       "verify-ca, verify-full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / ".env");
    if (c.dot_env) dir_.WriteFile(".env", *c.dot_env);
    Result<ChildProcess> child = Start(c.real);
    ASSERT_TRUE(child) << child.error().message;
    ExitStatus status = child->WaitForExit(kExitBound);
    EXPECT_EQ(status.code, 1);
    // The banner alone: no line of the web layer, so no engine was made and no port opened.
    EXPECT_EQ(child->Stdout(), kBanner);
    EXPECT_TRUE(std::regex_match(child->Stderr(), StandardLogLine(c.message))) << child->Stderr();
  }
}

// The example keys of the project's own files are refused like a missing setting, also as a
// previous key; a short key starts, with one warning line.
TEST_F(StartupTest, ExampleKeysAreRefusedAndShortKeysWarned) {
  const std::string how = R"( \(make a key with: od -An -tx1 -N32 /dev/urandom \| tr -d ' \\n'\))";
  const std::string refused =
      R"(" is not a secret key: it is an example text from Tarnwick's own files, which anyone )"
      R"(can read)" +
      how;
  const struct {
    const char* name;
    Environment extra;
    int exit_code;  // -1: it serves
    std::string message;
  } cases[] = {
      {"the example .env's key",
       {{"JWT_SIGNATURE_KEY", "change-me"}},
       1,
       "JWT_SIGNATURE_KEY=\"change-me" + refused},
      {"the README's key",
       {{"JWT_SIGNATURE_KEY", "..."}},
       1,
       R"(JWT_SIGNATURE_KEY="\.\.\.)" + refused},
      {"the benchmarks' old key",
       {{"JWT_SIGNATURE_KEY", "bench-signing-key"}},
       1,
       "JWT_SIGNATURE_KEY=\"bench-signing-key" + refused},
      {"an example key among the previous ones",
       {{"TARNWICK_JWT_PREVIOUS_KEYS", std::string(kLongKey) + ",admin-test-key"}},
       1,
       "TARNWICK_JWT_PREVIOUS_KEYS=\"admin-test-key" + refused},
      {"a key of 6 bytes",
       {{"JWT_SIGNATURE_KEY", "secret"}},
       -1,
       "warning: JWT_SIGNATURE_KEY holds a key of 6 bytes; a key shorter than 32 bytes can be "
       "found by guessing against any token" +
           how},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment settings = FullSettings();
    for (const auto& [name, value] : c.extra) settings[name] = value;
    dir_.WriteFile(".env", DotEnv(settings));
    Result<ChildProcess> child = Start({{"TARNWICK_MODE", "release"}});
    ASSERT_TRUE(child) << child.error().message;
    if (c.exit_code >= 0) {
      EXPECT_EQ(child->WaitForExit(kExitBound).code, c.exit_code);
      EXPECT_EQ(child->Stdout(), kBanner);
    } else {
      ASSERT_TRUE(child->WaitForPort(std::stoi(api_port_), kStartBound)) << child->Stderr();
    }
    EXPECT_TRUE(std::regex_match(child->Stderr(), StandardLogLine(c.message))) << child->Stderr();
  }
}

TEST_F(StartupTest, UnknownModeStopsBeforeTheBanner) {
  dir_.WriteFile(".env", DotEnv(FullSettings()));
  Result<ChildProcess> child = Start({{"TARNWICK_MODE", "verbose"}});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(kExitBound);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(child->Stdout(), "");
  const std::string err = child->Stderr();
  const std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first_line.starts_with("panic: ")) << err;
  EXPECT_NE(first_line.find("verbose"), std::string::npos) << err;
  EXPECT_TRUE(first_line.ends_with(" (available mode: debug release test)")) << err;
}

TEST_F(StartupTest, PortInUseIsAnAbnormalStop) {
  Result<ListeningSocket> taken = ListeningSocket::Open(0);
  ASSERT_TRUE(taken) << taken.error().message;
  Environment settings = FullSettings();
  settings["API_PORT"] = std::to_string(taken->port());
  dir_.WriteFile(".env", DotEnv(settings));

  Result<ChildProcess> child = Start({});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(kExitBound);
  EXPECT_EQ(status.code, 2);
  const std::regex panic_line("(^|\n)panic: server not running on host :" +
                              std::to_string(taken->port()) + ", becauce error [^\n]+\n");
  EXPECT_TRUE(std::regex_search(child->Stderr(), panic_line)) << child->Stderr();
}

// With the database down the server still starts: the handle connects only when a statement
// runs. The mode variable is read from the real environment only, so a mode given in .env
// leaves the debug lines in place.
TEST_F(StartupTest, ServesWithDatabaseDownAndIgnoresModeInDotEnv) {
  Environment settings = FullSettings();
  settings["TARNWICK_MODE"] = "release";
  dir_.WriteFile(".env", DotEnv(settings));

  Result<ChildProcess> child = Start({});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForPort(std::stoi(api_port_), kStartBound))
      << "stdout:\n"
      << child->Stdout() << "stderr:\n"
      << child->Stderr();
  const std::string listening = "Listening and serving HTTP on :" + api_port_ + "\n";
  EXPECT_TRUE(child->WaitForStdout(listening, kStartBound)) << child->Stdout();
  const std::string out = child->Stdout();
  EXPECT_TRUE(out.starts_with(kBanner)) << out;
  EXPECT_NE(
      out.find(R"([WARNING] Running in "debug" mode. Switch to "release" mode in production.)"),
      std::string::npos)
      << out;
}

// Whether a TCP connection to `ip`:`port` is accepted.
bool Accepts(const std::string& ip, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    ADD_FAILURE() << "not an address: " << ip;
    return false;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return accepted;
}

// TARNWICK_API_HOST narrows the listener to one address of one family: the port stays closed
// on every other local address, the other loopback family included.
TEST_F(StartupTest, ListensOnlyWhereTheHostSays) {
  dir_.WriteFile(".env", DotEnv(FullSettings()));
  const struct {
    std::string host;
    std::string shown;  // in the listening line
    std::string open;
    std::vector<std::string> closed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", {"127.0.0.2", "::1"}},
      {"::1", "[::1]", "::1", {"127.0.0.1", "127.0.0.2"}},
      {"[::1]", "[::1]", "::1", {"127.0.0.1"}},
      {"localhost", "localhost", "127.0.0.1", {"127.0.0.2", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Result<ChildProcess> child = Start({{"TARNWICK_API_HOST", c.host}});
    ASSERT_TRUE(child) << child.error().message;
    const std::string listening =
        "Listening and serving HTTP on " + c.shown + ":" + api_port_ + "\n";
    ASSERT_TRUE(child->WaitForStdout(listening, kStartBound)) << child->Stdout() << child->Stderr();
    // The line is written just before the socket binds.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!Accepts(c.open, std::stoi(api_port_)) && std::chrono::steady_clock::now() < deadline) {
      ::usleep(20 * 1000);
    }
    EXPECT_TRUE(Accepts(c.open, std::stoi(api_port_)));
    for (const std::string& other : c.closed) {
      EXPECT_FALSE(Accepts(other, std::stoi(api_port_))) << other;
    }
    child->Kill();
  }
}

// Sends one HTTP/1.1 request to 127.0.0.1:`port` and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      response.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return response;
}

TEST_F(StartupTest, ReleaseModePrintsOnlyBannerAndRequestLines) {
  dir_.WriteFile(".env", DotEnv(FullSettings()));
  Result<ChildProcess> child = Start({{"TARNWICK_MODE", "release"}});
  ASSERT_TRUE(child) << child.error().message;
  const int port = std::stoi(api_port_);
  ASSERT_TRUE(child->WaitForPort(port, kStartBound)) << child->Stderr();

  const std::string response =
      Exchange(port, "GET /api/v1/nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 ")) << response;
  ASSERT_TRUE(child->WaitForStdout("\"/api/v1/nowhere\"\n", kStartBound)) << child->Stdout();

  const std::string out = child->Stdout();
  ASSERT_TRUE(out.starts_with(kBanner)) << out;
  const std::string rest = out.substr(kBanner.size());
  // Exactly one line, the request's: status, client address, method and quoted path.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << out;
  const std::regex request_line(
      R"(\[\w+\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET +"/api/v1/nowhere"\n)");
  EXPECT_TRUE(std::regex_match(rest, request_line)) << out;
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace
}  // namespace tarnwick::test
