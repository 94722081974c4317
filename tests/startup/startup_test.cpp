// Start-up of the real server binary: console output and exit statuses when start-up fails, and
// what a start that succeeds shows. The binary is named by TARNWICK_BINARY.
#include <algorithm>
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

#include "support/json_line/json_line.h"
#include "support/process/process.h"

namespace tarnwick::test {
namespace {

using std::chrono::seconds;

// Generous bounds: a sanitizer build on a busy machine starts slowly. They only keep a broken
// binary from hanging the run.
constexpr auto kExitBound = seconds(60);
// Bounds the waits for a port or an output line, and the retry loop in
// ListensOnlyWhereTheHostSays.
constexpr auto kStartBound = seconds(60);

// Compared with the whole of standard output where a start fails, so the line feed belongs to it.
// Its size also cuts the banner off before the lines after it are examined.
constexpr std::string_view kBanner = "Tarnwick JWT\n";
// A key of 32 bytes, which starts without a warning.
constexpr std::string_view kLongKey = "startup-test-key-0123456789abcdef";
// "YYYY/MM/DD HH:MM:SS message\n", the whole text and nothing else.
std::regex StandardLogLine(const std::string& message) {
  // The message goes into the pattern as it is, so callers must escape what a regular expression
  // treats specially, as in "Error loading \.env file". Used with regex_match, a second line or
  // any stray text before the time makes the match fail.
  return std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message + "\n");
}

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer. SetUp turns the empty string into a failure.
std::string Binary() {
  const char* binary = std::getenv("TARNWICK_BINARY");
  return binary != nullptr ? binary : "";
}

// Runs the server binary in a temporary directory: a test writes .env there, calls Start and
// examines the exit status, the two output streams or the port. The framework builds a new fixture
// for each test, but the cases of one table share the directory and both ports, so each case has
// to undo or overwrite what the one before it left.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a binary
    // name and two ports.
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
    // Tests copy this set and then erase or overwrite entries, so that only the named settings are
    // wrong. The database host is a loopback address with a closed port, which gives the
    // "Connection refused" that later tests look for.
    return {{"DB_HOST", "127.0.0.1"},
            {"DB_PORT", db_port_},
            {"DB_NAME", "todo_db"},
            {"DB_USER", "postgres"},
            {"DB_PASSWORD", "pw"},
            {"API_PORT", api_port_},
            {"JWT_SIGNATURE_KEY", std::string(kLongKey)}};
  }

  // Starts the binary in `dir_` with the base environment plus `extra`.
  Result<ChildProcess> Start(const Environment& extra, std::vector<std::string> args = {}) const {
    Environment env = BaseEnvironment();
    // An entry of `extra` replaces one of the same name. An empty value is still set and not
    // dropped, which the case of an empty password in the environment depends on.
    for (const auto& [name, value] : extra) env[name] = value;
    return ChildProcess::Start(ProcessOptions{.binary = Binary(),
                                              .args = std::move(args),
                                              .working_dir = dir_.path(),
                                              .environment = env});
  }

  // Writes one NAME=value line per setting, without quoting or escaping, so values must be plain
  // enough for a .env file. The text ends in a line feed, which lets a caller append a further
  // line, as the TARNWICK_HASH_NICE case does.
  static std::string DotEnv(const Environment& settings) {
    std::string text;
    for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
    return text;
  }

  // Holds .env and is the child's working directory.
  ScopedTempDir dir_;
  // The ports are kept as text because they go into settings and expected output; std::stoi turns
  // them back where a number is needed.
  std::string api_port_;
  std::string db_port_;
};

// Each case pairs a real environment with a .env file and expects a single line on standard error.
// With both the password and the key missing, only the password is named: an ordinary start stops
// at the first problem, whereas --check-config lists them all.
TEST_F(StartupTest, FailuresBeforeServingEndWithStatusOne) {
  Environment settings = FullSettings();
  Environment without_password = settings;
  without_password.erase("DB_PASSWORD");
  // Starts from the set that already lacks the password, so this one lacks both.
  Environment without_both = without_password;
  without_both.erase("JWT_SIGNATURE_KEY");
  Environment without_key = settings;
  without_key.erase("JWT_SIGNATURE_KEY");

  // `real` is passed to the child as environment variables, and `message` is a regular expression,
  // hence the escaped dots and parentheses in the cases.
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
      // An optional setting that does not parse is refused, not ignored.
      {"io threads not a number",
       {{"TARNWICK_IO_THREADS", "banana"}},
       DotEnv(settings),
       R"(TARNWICK_IO_THREADS="banana" is not a whole number above zero)"},
      {"nice level out of range, read deep in the hashing layer",
       {},
       DotEnv(settings) + "TARNWICK_HASH_NICE=0,50\n",
       R"(TARNWICK_HASH_NICE="0,50" is not a comma-separated list of nice levels from -20 to 19)"},
      {"a setting of the web root, read only when serving starts",
       {{"TARNWICK_WEB_ROOT_MAX_BYTES", "lots"}},
       DotEnv(settings),
       R"(TARNWICK_WEB_ROOT_MAX_BYTES="lots" is not a whole number above zero)"},
      {"the schema check's limit",
       {{"TARNWICK_DB_SCHEMA_CHECK_TIMEOUT", "soon"}},
       DotEnv(settings),
       R"(TARNWICK_DB_SCHEMA_CHECK_TIMEOUT="soon" is not a number of seconds \(0 or more\))"},
      {"unknown log format",
       {{"TARNWICK_LOG_FORMAT", "xml"}},
       DotEnv(settings),
       R"(TARNWICK_LOG_FORMAT="xml" is not text or json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. Removing the file first lets a nullopt case start without one
    // wherever it stands in the table; remove returns false and does not throw when there is
    // nothing to delete.
    std::filesystem::remove(dir_.path() / ".env");
    if (c.dot_env) dir_.WriteFile(".env", *c.dot_env);
    Result<ChildProcess> child = Start(c.real);
    ASSERT_TRUE(child) << child.error().message;
    ExitStatus status = child->WaitForExit(kExitBound);
    EXPECT_EQ(status.code, 1);
    // The banner alone: no line of the web layer, so no engine was made and no port opened.
    EXPECT_EQ(child->Stdout(), kBanner);
    // The match covers all of standard error, so a second message after the expected one fails the
    // case too.
    EXPECT_TRUE(std::regex_match(child->Stderr(), StandardLogLine(c.message))) << child->Stderr();
  }
}

// The example keys of the project's own files are refused like a missing setting, also as a
// previous key; a short key starts, with one warning line.
TEST_F(StartupTest, ExampleKeysAreRefusedAndShortKeysWarned) {
  // A pattern, not plain text: the parentheses and the pipe are escaped, and the doubled backslash
  // matches the single one that the printed command shows before its n.
  const std::string how = R"( \(make a key with: od -An -tx1 -N32 /dev/urandom \| tr -d ' \\n'\))";
  // Begins with the quote that closes the value, so a case supplies only the text up to the end of
  // the key: JWT_SIGNATURE_KEY="change-me is followed by " is not a secret key. For the list of
  // previous keys, the message quotes the refused key alone and not the whole list.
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
    // The case's key replaces the good one in .env, so the settings around it stay valid and the
    // key alone decides the result.
    for (const auto& [name, value] : c.extra) settings[name] = value;
    dir_.WriteFile(".env", DotEnv(settings));
    // The mode has to come from the real environment, as one in .env has no effect.
    Result<ChildProcess> child = Start({{"TARNWICK_MODE", "release"}});
    ASSERT_TRUE(child) << child.error().message;
    if (c.exit_code >= 0) {
      EXPECT_EQ(child->WaitForExit(kExitBound).code, c.exit_code);
      EXPECT_EQ(child->Stdout(), kBanner);
    } else {
      // A child that serves does not exit by itself, so this branch waits for its port in place of
      // an exit status.
      ASSERT_TRUE(child->WaitForPort(std::stoi(api_port_), kStartBound)) << child->Stderr();
      // The line that says where it listens follows the warning.
      ASSERT_TRUE(child->WaitForStderr("listening: ", kStartBound)) << child->Stderr();
    }
    const std::string err = child->Stderr();
    // Keeps the line feed, which the pattern requires. If there is none, npos + 1 wraps to 0, the
    // line comes out empty and the match below fails.
    const std::string first_line = err.substr(0, err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first_line, StandardLogLine(c.message))) << err;
    if (c.exit_code >= 0) {
      // A refusal writes this one line and stops, while a serving child goes on to write its
      // listening line, so only the first kind may be compared with the whole stream.
      EXPECT_EQ(first_line, err);
    }
  }
}

// The .env is complete, so the mode is the only thing that can stop the start. An unknown mode
// ends with status 2 and a "panic: " line, unlike the configuration errors above, which end with
// status 1.
TEST_F(StartupTest, UnknownModeStopsBeforeTheBanner) {
  dir_.WriteFile(".env", DotEnv(FullSettings()));
  Result<ChildProcess> child = Start({{"TARNWICK_MODE", "verbose"}});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(kExitBound);
  EXPECT_EQ(status.code, 2);
  // Even the banner is absent, so the mode is judged before anything is printed.
  EXPECT_EQ(child->Stdout(), "");
  const std::string err = child->Stderr();
  // Cut without its line feed, so that ends_with can test the end of the message. What follows the
  // first line is not examined.
  const std::string first_line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first_line.starts_with("panic: ")) << err;
  EXPECT_NE(first_line.find("verbose"), std::string::npos) << err;
  EXPECT_TRUE(first_line.ends_with(" (available mode: debug release test)")) << err;
}

TEST_F(StartupTest, PortInUseIsAnAbnormalStop) {
  // Port 0 lets the system choose a free port. The socket has to stay in scope until the child has
  // exited, or the port would be free again and the server could start.
  Result<ListeningSocket> taken = ListeningSocket::Open(0);
  ASSERT_TRUE(taken) << taken.error().message;
  Environment settings = FullSettings();
  // Replaces the free port from SetUp with the occupied one.
  settings["API_PORT"] = std::to_string(taken->port());
  dir_.WriteFile(".env", DotEnv(settings));

  Result<ChildProcess> child = Start({});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(kExitBound);
  EXPECT_EQ(status.code, 2);
  // Searched for and not matched against the whole stream, since other lines may surround it. The
  // group at the front ties "panic: " to the start of a line, and the system's reason for the
  // error is left open.
  const std::regex panic_line("(^|\n)panic: server not running on host :" +
                              std::to_string(taken->port()) + ", becauce error [^\n]+\n");
  EXPECT_TRUE(std::regex_search(child->Stderr(), panic_line)) << child->Stderr();
}

// With the database down the server still starts: the handle connects only when a statement
// runs. The mode variable is read from the real environment only, so a mode given in .env
// leaves the debug lines in place.
TEST_F(StartupTest, ServesWithDatabaseDownAndIgnoresModeInDotEnv) {
  Environment settings = FullSettings();
  // Goes into the file only; Start gets no extra variables, so the child must run in debug mode
  // all the same.
  settings["TARNWICK_MODE"] = "release";
  dir_.WriteFile(".env", DotEnv(settings));

  Result<ChildProcess> child = Start({});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForPort(std::stoi(api_port_), kStartBound))
      << "stdout:\n"
      << child->Stdout() << "stderr:\n"
      << child->Stderr();
  const std::string listening = "Listening and serving HTTP on :" + api_port_ + "\n";
  // An open port says nothing about how much output has arrived, so the line is awaited on its own
  // before the output is read.
  EXPECT_TRUE(child->WaitForStdout(listening, kStartBound)) << child->Stdout();
  const std::string out = child->Stdout();
  EXPECT_TRUE(out.starts_with(kBanner)) << out;
  // A plain search, so the brackets and dots of the text need no escaping.
  EXPECT_NE(
      out.find(R"([WARNING] Running in "debug" mode. Switch to "release" mode in production.)"),
      std::string::npos)
      << out;
}

// Whether a TCP connection to `ip`:`port` is accepted.
bool Accepts(const std::string& ip, int port) {
  // Large enough and suitably aligned for either family; v4 and v6 below are two views of these
  // same bytes. Zeroing them leaves the fields that are not set here, such as the IPv6 scope, at
  // zero.
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // inet_pton gives 1 only when the text is an address of the family asked for, so IPv6 text falls
  // through to the next branch. A form with brackets such as [::1] parses as neither, which is why
  // the tests keep the address to probe apart from the host setting.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Socket addresses hold the port in network byte order.
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    // Records a failure, because false alone would read as a closed port and let a mistyped
    // address pass the checks for refusal. An ASSERT cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << "not an address: " << ip;
    return false;
  }
  // The family was stored by whichever branch parsed the address.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If no socket could be made, for instance because the machine lacks that family, connect fails
  // on the invalid descriptor and the answer is false.
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return accepted;
}

// TARNWICK_API_HOST narrows the listener to one address of one family: the port stays closed
// on every other local address, the other loopback family included.
TEST_F(StartupTest, ListensOnlyWhereTheHostSays) {
  // One .env serves all the cases; only the host changes, through the real environment.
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
    // The line shows an IPv6 address in brackets whether or not the setting had them: ::1 and
    // [::1] both appear as [::1], followed by the colon and the port.
    ASSERT_TRUE(child->WaitForStdout(listening, kStartBound)) << child->Stdout() << child->Stderr();
    // The line is written just before the socket binds.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    // Tries every 20 ms until the address accepts or the time is up. The steady clock keeps a
    // change of the system time from stretching or cutting the wait.
    while (!Accepts(c.open, std::stoi(api_port_)) && std::chrono::steady_clock::now() < deadline) {
      ::usleep(20 * 1000);
    }
    // Asked again because the loop also ends at the deadline, when nothing has accepted.
    EXPECT_TRUE(Accepts(c.open, std::stoi(api_port_)));
    // These refusals mean something only after the open address has accepted: before the bind,
    // every address refuses.
    for (const std::string& other : c.closed) {
      EXPECT_FALSE(Accepts(other, std::stoi(api_port_))) << other;
    }
    // The next case listens on the same port, so this server has to be gone first.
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
  // A failed connect or a partial send leaves the response empty, which the callers' checks on the
  // status line then report. MSG_NOSIGNAL turns a write to a closed connection into an error;
  // without it the signal could end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got = 0;
    // recv gives 0 when the server closes and -1 on an error, and both end the loop. Requests must
    // carry "Connection: close", since an HTTP/1.1 connection otherwise stays open and this would
    // go on waiting.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      // The count is needed because the buffer has no terminating zero and may hold part of an
      // earlier, longer read.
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
  // The response can reach the client before the log line has been read, so the end of that line
  // is awaited before the output is examined.
  ASSERT_TRUE(child->WaitForStdout("\"/api/v1/nowhere\"\n", kStartBound)) << child->Stdout();

  const std::string out = child->Stdout();
  ASSERT_TRUE(out.starts_with(kBanner)) << out;
  const std::string rest = out.substr(kBanner.size());
  // Exactly one line, the request's: status, client address, method and quoted path.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << out;
  // The duration varies and the columns are padded, hence \S+ and the runs of spaces; the status,
  // client address, method and path are fixed.
  const std::regex request_line(
      R"(\[\w+\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET +"/api/v1/nowhere"\n)");
  EXPECT_TRUE(std::regex_match(rest, request_line)) << out;
  // Where it listens goes to standard error, once.
  EXPECT_TRUE(child->WaitForStderr("listening: ", kStartBound));
  // Matching the whole stream proves that the line appears once. The port is all digits and needs
  // no escaping; the second listener is off because no TARNWICK_METRICS_ADDR is set.
  EXPECT_TRUE(std::regex_match(child->Stderr(), StandardLogLine("listening: API on :" + api_port_ +
                                                                "; operators' listener off")))
      << child->Stderr();
}

TEST_F(StartupTest, TestModeSaysWhereBothListenersListen) {
  Environment settings = FullSettings();
  // Port 0 lets the system pick the port, so the only way to learn it is the line the server
  // writes. This shows that the line names the port really bound.
  settings["TARNWICK_METRICS_ADDR"] = "127.0.0.1:0";
  dir_.WriteFile(".env", DotEnv(settings));
  Result<ChildProcess> child = Start({{"TARNWICK_MODE", "test"}});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->WaitForPort(std::stoi(api_port_), kStartBound)) << child->Stderr();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listening: API on :)" + api_port_ +
                        R"(; operators' listener on 127\.0\.0\.1:(\d+)\n)");
  ASSERT_TRUE(child->WaitForStderr("listening: ", kStartBound)) << child->Stderr();
  std::smatch match;
  // Needs a name of its own: the match results point into this string, so it has to live as long
  // as they are read.
  const std::string err = child->Stderr();
  ASSERT_TRUE(std::regex_match(err, match, line)) << err;
  EXPECT_NE(match[1].str(), "0");  // the port it got, not the one asked for
  EXPECT_TRUE(PortAccepts(std::stoi(match[1].str())));
  // Neither debug lines nor the listening line reach standard output in this mode.
  EXPECT_EQ(child->Stdout(), kBanner);
}

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  // A final line feed adds no empty item: "a\nb\n" gives a and b, and empty text gives nothing. An
  // empty line in the middle is kept, so the count of lines can be compared with an expected one.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a line feed. It then runs to the end of the text, and start moves
    // past the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(StartupTest, HelpVersionAndUnknownArgumentsStartNothing) {
  // No .env and no settings: none of these gets as far as loading them.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out_start;  // the start of standard output
    std::string err_start;  // the start of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: tarnwick [--check-config | --help | --version]\n", ""},
      {{"-h"}, 0, "Usage: tarnwick [", ""},
      {{"--version"}, 0, "tarnwick " TARNWICK_VERSION "\n", ""},
      {{"--verbose"}, 2, "", "tarnwick: unknown argument \"--verbose\"\nUsage: tarnwick ["},
      {{"serve"}, 2, "", "tarnwick: unknown argument \"serve\"\nUsage: tarnwick ["},
      {{"--help", "--version"}, 2, "", "tarnwick: one option at most, got 2\nUsage: tarnwick ["},
  };
  for (const auto& c : cases) {
    // Reads the first argument, so each case must have at least one.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " ..." : ""));
    // The settings are in the real environment, yet an ordinary start without a .env ends with
    // status 1. Status 0 or 2 therefore shows that the arguments are dealt with before the
    // configuration is loaded.
    Result<ChildProcess> child = Start(FullSettings(), c.args);
    ASSERT_TRUE(child) << child.error().message;
    ExitStatus status = child->WaitForExit(kExitBound);
    EXPECT_EQ(status.code, c.code);
    const std::string out = child->Stdout();
    const std::string err = child->Stderr();
    EXPECT_TRUE(out.starts_with(c.out_start)) << out;
    // Any text starts with an empty string, so the check above proves nothing for such a case and
    // the emptiness has to be tested by itself.
    if (c.out_start.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(err.starts_with(c.err_start)) << err;
    if (c.err_start.empty()) {
      EXPECT_EQ(err, "");
    }
    // The version is the whole output, whereas the help goes on after the text given in its case.
    if (c.args.front() == "--version") {
      EXPECT_EQ(out, c.out_start);
    }
    EXPECT_FALSE(PortAccepts(std::stoi(api_port_)));
  }
}

TEST_F(StartupTest, CheckConfigListsEveryProblem) {
  Environment complete = FullSettings();
  Environment incomplete = complete;
  // Five entries changed here become problems: two are missing and three do not parse. The case
  // adds two bad values from the real environment and the database that is down, which makes the 8
  // of the final line.
  incomplete.erase("DB_PASSWORD");
  incomplete.erase("JWT_SIGNATURE_KEY");
  incomplete["TARNWICK_IO_THREADS"] = "banana";
  incomplete["TARNWICK_DB_PREPARE"] = "OFF";
  incomplete["API_PORT"] = "http";
  incomplete["TARNWICK_MODE"] = "release";  // in .env: no effect, which the check notes
  // An ordinary literal and not a raw one, so each backslash of the pattern is doubled. The open
  // ends allow for the database client's own wording around "Connection refused".
  const std::string database_down =
      "problem: database: cannot connect to todo_db on 127\\.0\\.0\\.1:" + db_port_ +
      " as postgres: .*Connection refused.*";
  const struct {
    const char* name;
    Environment real;
    std::string dot_env;
    // The order counts, as each pattern is matched with the line at the same position; the last
    // one is the total.
    std::vector<std::string> problems;  // standard error's lines, as patterns
    std::vector<std::string> notes;     // lines standard output must hold
  } cases[] = {
      {"every kind of problem at once",
       {{"TARNWICK_HASH_NICE", "50"}, {"TARNWICK_LOG_FORMAT", "xml"}},
       DotEnv(incomplete),
       {"problem: environment variable DB_PASSWORD is not set",
        "problem: environment variable JWT_SIGNATURE_KEY is not set",
        R"(problem: TARNWICK_LOG_FORMAT="xml" is not text or json)",
        R"(problem: TARNWICK_IO_THREADS="banana" is not a whole number above zero)",
        R"(problem: TARNWICK_DB_PREPARE="OFF" is not on, off, true, false, 1 or 0)",
        R"(problem: TARNWICK_HASH_NICE="50" is not a comma-separated list of nice levels from -20 to 19)",
        R"(problem: API_PORT: listen tcp :http: .+)", database_down,
        "configuration has 8 problems"},
       {"note: TARNWICK_MODE in .env has no effect: the mode is read from the real environment "
        "only",
        "  TARNWICK_MODE                   debug (default)"}},
      {"a malformed .env, the rest from the real environment",
       complete,
       "DB_HOST=x\nnot an assignment\n",
       {"problem: Error loading \\.env file: .+", database_down, "configuration has 2 problems"},
       {}},
      {"a bad mode and a setting this version does not know",
       [&] {
         // Built in place from the complete set, so the two added variables are the only
         // difference. TARNWICK_IO_THREAD lacks the final S of the real setting: an unknown name
         // earns a note and is not counted, so the total is 2, the mode and the database.
         Environment real = complete;
         real["TARNWICK_MODE"] = "verbose";
         real["TARNWICK_IO_THREAD"] = "4";
         return real;
       }(),
       "",
       {R"(problem: TARNWICK_MODE="verbose" is not debug, release or test)", database_down,
        "configuration has 2 problems"},
       {"note: TARNWICK_IO_THREAD is set but is no setting of this version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile(".env", c.dot_env);
    Result<ChildProcess> child = Start(c.real, {"--check-config"});
    ASSERT_TRUE(child) << child.error().message;
    ExitStatus status = child->WaitForExit(kExitBound);
    // A bad mode ends the check with status 1 like any other problem, although it ends an ordinary
    // start with status 2.
    EXPECT_EQ(status.code, 1);
    const std::vector<std::string> err = Lines(child->Stderr());
    // Must be fatal: the loop below uses one index for both lists and would read past the end of
    // the patterns if there were more lines.
    ASSERT_EQ(err.size(), c.problems.size()) << child->Stderr();
    for (std::size_t i = 0; i < err.size(); ++i) {
      EXPECT_TRUE(std::regex_match(err[i], std::regex(c.problems[i]))) << err[i];
    }
    const std::string out = child->Stdout();
    EXPECT_FALSE(out.starts_with(kBanner)) << out;
    EXPECT_EQ(out.find("configuration OK"), std::string::npos) << out;
    const std::vector<std::string> out_lines = Lines(out);
    for (const std::string& note : c.notes) {
      // Notes are plain text compared with whole lines, so the padding between a name and its
      // value has to agree exactly. Their position in the output is left open.
      EXPECT_NE(std::ranges::find(out_lines, note), out_lines.end()) << note << " in\n" << out;
    }
    EXPECT_FALSE(PortAccepts(std::stoi(api_port_)));
  }
}

TEST_F(StartupTest, CheckConfigShowsSettingsInForceWithSecretsHidden) {
  Environment settings = FullSettings();
  // Long, distinctive secrets replace those of FullSettings, because a search for a text as short
  // as "pw" could hit unrelated output.
  settings["DB_PASSWORD"] = "hunter2-db-password";
  settings["JWT_SIGNATURE_KEY"] = "signing-key-never-shown";
  // This setting comes from .env and TARNWICK_IO_THREADS from the real environment, so the listing
  // is shown to draw on both.
  settings["TARNWICK_DB_POOL_SIZE"] = "2";
  dir_.WriteFile(".env", DotEnv(settings));
  Result<ChildProcess> child = Start({{"TARNWICK_IO_THREADS", "3"}}, {"--check-config"});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(kExitBound);
  EXPECT_EQ(status.code, 1);  // the database is down
  const std::string out = child->Stdout();
  const std::string err = child->Stderr();
  // Both streams are searched, since the failed connection is reported on standard error and might
  // carry the password there.
  for (const std::string& secret : {settings["DB_PASSWORD"], settings["JWT_SIGNATURE_KEY"]}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
  const std::vector<std::string> lines = Lines(out);
  // Names are padded so that the values line up in one column. A secret shows as a star, and a
  // value that nobody set is followed by "(default)".
  const std::string shown[] = {
      "  DB_PASSWORD                     *",
      "  JWT_SIGNATURE_KEY               *",
      "  DB_PORT                         " + db_port_,
      "  DB_NAME                         todo_db",
      "  API_PORT                        " + api_port_,
      "  TARNWICK_IO_THREADS             3",
      "  TARNWICK_DB_POOL_SIZE           2",
      "  TARNWICK_DB_TIMEOUT             10 (default)",
      "  TARNWICK_METRICS_ADDR           off (default)",
  };
  for (const std::string& line : shown) {
    EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << " in\n" << out;
  }
  const std::vector<std::string> err_lines = Lines(err);
  // One problem line and the total, which uses the singular for a count of one.
  ASSERT_EQ(err_lines.size(), 2u) << err;
  EXPECT_TRUE(err_lines[0].starts_with("problem: database: cannot connect to todo_db")) << err;
  EXPECT_EQ(err_lines[1], "configuration has 1 problem");
}

// The first line of standard output after the banner that holds `text`, as JSON.
std::optional<JsonObject> JsonLineWith(const std::string& output, const std::string& text) {
  // Only the first line that holds the text is parsed; later ones are not tried. Without such a
  // line the result is nullopt.
  for (const std::string& line : Lines(output)) {
    if (line.find(text) != std::string::npos) return ParseJsonObject(line);
  }
  return std::nullopt;
}

// Puts the kind before the text so that the number 401, "number:401", differs from the string
// "string:401". A missing member gives "(absent)", which lets the tables expect absence in the
// same way as a value, and apart from a JSON null, "null:null".
std::string Member(const JsonObject& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? "(absent)" : it->second.kind + ":" + it->second.text;
}

// One server answers all the cases in turn, so its output grows from case to case and each log
// line has to be found by its request id.
TEST_F(StartupTest, JsonLogsCarryRequestIdsAndCauses) {
  Environment settings = FullSettings();
  settings["TARNWICK_LOG_FORMAT"] = "json";
  dir_.WriteFile(".env", DotEnv(settings));
  Result<ChildProcess> child = Start({{"TARNWICK_MODE", "release"}});
  ASSERT_TRUE(child) << child.error().message;
  const int port = std::stoi(api_port_);
  ASSERT_TRUE(child->WaitForPort(port, kStartBound)) << child->Stderr();

  // Kept in a variable because the Content-Length header is computed from its size.
  const std::string login_body = R"({"username":"admin","password":"secret"})";
  const struct {
    const char* name;
    std::string request;
    std::string sent_id;  // empty: none sent
    // Chooses how the id is checked, and also marks the case whose log line must hold a cause from
    // the database. A further case that keeps its id would have to fail in the same way.
    bool id_kept;
    std::string status_line;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // name, kind:text
  } cases[] = {
      {"a login refused while the database is down keeps its cause",
       "POST /api/v1/login HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Request-ID: req-42.a:b\r\n"
       "Content-Length: " +
           std::to_string(login_body.size()) + "\r\n\r\n" + login_body,
       "req-42.a:b",
       true,
       "HTTP/1.1 401 Unauthorized",
       R"({"error":"invalid username"})",
       {{"status", "number:401"},
        {"method", "string:POST"},
        {"path", "string:/api/v1/login"},
        {"route", "string:/api/v1/login"},
        {"query", "(absent)"}}},
      {"an unsafe incoming id is replaced",
       "GET /api/v1/nowhere?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Request-ID: a "
       "b\r\n\r\n",
       "a b",
       false,
       "HTTP/1.1 404 Not Found",
       "404 page not found",
       {{"status", "number:404"},
        {"method", "string:GET"},
        {"path", "string:/api/v1/nowhere"},
        {"query", "string:x=1"},
        {"route", "null:null"},
        {"cause", "(absent)"}}},
      {"an id longer than 64 bytes is replaced",
       "GET /api/v1/todos HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Basic x\r\n"
       "X-Request-ID: " +
           std::string(65, 'x') + "\r\n\r\n",
       std::string(65, 'x'),
       false,
       "HTTP/1.1 401 Unauthorized",
       R"({"err":"invalid token format"})",
       {{"status", "number:401"}, {"route", "string:/api/v1/todos"}, {"cause", "(absent)"}}},
      {"without an incoming id one is made",
       "GET /api/v1/nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "",
       false,
       "HTTP/1.1 404 Not Found",
       "404 page not found",
       {{"status", "number:404"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = Exchange(port, c.request);
    ASSERT_TRUE(response.starts_with(c.status_line + "\r\n")) << response;
    // The blank line before the body is part of the comparison, so the body must be exactly this
    // text and not merely end with it.
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << response;
    std::smatch echoed;
    // The line breaks on both sides pin the match to one whole header, wherever it stands among
    // the others.
    ASSERT_TRUE(std::regex_search(response, echoed, std::regex("\r\nX-Request-ID: ([^\r]*)\r\n")))
        << response;
    const std::string id = echoed[1].str();
    if (c.id_kept) {
      EXPECT_EQ(id, c.sent_id);
    } else {
      // The id made by the server is 32 lowercase hexadecimal digits. That is expected for "a b"
      // with its space, for 65 letters x, and where no id was sent.
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    }
    // The quotes and the member name keep the search from hitting the same text elsewhere in a
    // line, such as in a path.
    const std::string quoted_id = "\"request_id\":\"" + id + "\"";
    ASSERT_TRUE(child->WaitForStdout(quoted_id, kStartBound)) << child->Stdout();
    std::optional<JsonObject> line = JsonLineWith(child->Stdout(), quoted_id);
    ASSERT_TRUE(line) << child->Stdout();
    // Local time with milliseconds and a numeric offset from UTC; a trailing Z would not match.
    EXPECT_TRUE(std::regex_match(
        Member(*line, "time"),
        std::regex(R"(string:\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})")))
        << Member(*line, "time");
    EXPECT_TRUE(std::regex_match(Member(*line, "duration_ms"), std::regex(R"(number:\d+\.\d{3})")))
        << Member(*line, "duration_ms");
    EXPECT_EQ(Member(*line, "client"), "string:127.0.0.1");
    // Counts the status line and headers as well as the body: `response` holds everything received
    // until the server closed.
    EXPECT_EQ(Member(*line, "bytes_sent"), "number:" + std::to_string(response.size()));
    // Only the members a case names are compared, so a case may leave out those it does not care
    // about.
    for (const auto& [name, expected] : c.fields) EXPECT_EQ(Member(*line, name), expected) << name;
    if (c.id_kept) {
      // The store's text behind the fixed answer, with the database client's reason in it.
      const std::string cause = Member(*line, "cause");
      EXPECT_TRUE(cause.starts_with("string:failed to get user by username: ")) << cause;
      EXPECT_NE(cause.find("Connection refused"), std::string::npos) << cause;
    }
  }

  // Every line after the banner is one object, and so is the listen line on standard error.
  const std::string out = child->Stdout();
  // The banner stays plain text in the JSON format too, and has to be cut off before the lines are
  // parsed.
  ASSERT_TRUE(out.starts_with(kBanner)) << out;
  for (const std::string& line : Lines(out.substr(kBanner.size()))) {
    EXPECT_TRUE(ParseJsonObject(line)) << line;
  }
  ASSERT_TRUE(child->WaitForStderr("listening: ", kStartBound)) << child->Stderr();
  const std::vector<std::string> err = Lines(child->Stderr());
  ASSERT_EQ(err.size(), 1u) << child->Stderr();
  std::optional<JsonObject> listening = ParseJsonObject(err.front());
  ASSERT_TRUE(listening) << err.front();
  EXPECT_EQ(Member(*listening, "level"), "string:info");
  // The same text as in the plain format, without the time in front of it.
  EXPECT_EQ(Member(*listening, "msg"),
            "string:listening: API on :" + api_port_ + "; operators' listener off");
}

TEST_F(StartupTest, JsonLogsCoverStartupFailures) {
  Environment without_password = FullSettings();
  without_password.erase("DB_PASSWORD");
  // The format is set in the incomplete file itself, so the failure must still be reported in the
  // form that the file asks for.
  without_password["TARNWICK_LOG_FORMAT"] = "json";
  const struct {
    const char* name;
    Environment real;
    std::string dot_env;
    int code;
    std::string level;
    std::string message_start;
  } cases[] = {
      {"an incomplete configuration, the format from .env",
       {},
       DotEnv(without_password),
       1,
       "error",
       "environment variable DB_PASSWORD is not set"},
      {"an unknown mode, the format from the real environment",
       {{"TARNWICK_LOG_FORMAT", "json"}, {"TARNWICK_MODE", "verbose"}},
       DotEnv(FullSettings()),
       2,
       "panic",
       "TARNWICK_MODE unknown: verbose"},
  };
  // In the second case .env names no format, so the JSON form can only come from the real
  // environment. The statuses are those of the plain format: 1 for an incomplete configuration and
  // 2 for an unknown mode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile(".env", c.dot_env);
    Result<ChildProcess> child = Start(c.real);
    ASSERT_TRUE(child) << child.error().message;
    ExitStatus status = child->WaitForExit(kExitBound);
    EXPECT_EQ(status.code, c.code);
    const std::vector<std::string> err = Lines(child->Stderr());
    // A panic too must fit on one line, with its stack carried inside the object as a member.
    ASSERT_EQ(err.size(), 1u) << child->Stderr();
    std::optional<JsonObject> line = ParseJsonObject(err.front());
    ASSERT_TRUE(line) << err.front();
    EXPECT_EQ(Member(*line, "level"), "string:" + c.level);
    // Only the start is compared, which leaves room for further text after the reason.
    EXPECT_TRUE(Member(*line, "msg").starts_with("string:" + c.message_start))
        << Member(*line, "msg");
    EXPECT_TRUE(std::regex_match(Member(*line, "time"), std::regex("string:\\d{4}-.+")));
    if (c.level == "panic") {
      EXPECT_NE(Member(*line, "stack"), "(absent)");
    }
  }
}

}  // namespace
}  // namespace tarnwick::test
