// The server binary when clients hold what it has: answers they never read, every descriptor,
// the operators' port; and a refused client that sends its whole body before it reads.
#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

// A socket of the test's own, for clients that behave as no HttpClient would: one that never
// reads, with a receive buffer so small that the server's answer waits in the server.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Everything until the server closes (or 10 s of silence).
  [[nodiscard]] std::size_t ReadToEnd() const {
    std::size_t total = 0;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
};

// Lowers the soft descriptor limit for as long as it lives, so that a server started meanwhile
// inherits it; the test's own limit comes back afterwards.
class LowerDescriptorLimit {
 public:
  explicit LowerDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LowerDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowerDescriptorLimit(const LowerDescriptorLimit&) = delete;
  LowerDescriptorLimit& operator=(const LowerDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

class ConnectionsFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_GE(RaiseDescriptorLimit(4096), 1024u);
    auto free = test::FreePort();
    ASSERT_TRUE(free.has_value());
    operators_port_ = *free;
  }

  // The server with the operators' listener on, its descriptor limit lowered to `nofile` when
  // given.
  void Start(std::map<std::string, std::string> environment, rlim_t nofile = 0) {
    environment["TARNWICK_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(operators_port_);
    std::optional<LowerDescriptorLimit> lowered;
    if (nofile > 0) lowered.emplace(nofile);
    StartService({.environment = environment});
  }

  [[nodiscard]] Result<HttpResponse> Operators(std::string_view target) const {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(operators_port_), 5s);
    if (!client) return std::unexpected(client.error());
    return client->Request("GET", target);
  }

  // A counter's value in the operators' exposition (its whole sample line, labels included).
  [[nodiscard]] double Counter(std::string_view series) const {
    auto scraped = Operators("/metrics");
    if (!scraped) return -1;
    std::string pattern = "(^|\n)";
    for (char c : series) {
      if (std::string_view("{}\"=_").find(c) != std::string_view::npos) pattern.push_back('\\');
      pattern.push_back(c);
    }
    pattern += " ([0-9.e+]+)";
    std::smatch match;
    if (!std::regex_search(scraped->body, match, std::regex(pattern))) return 0;
    return std::stod(match[2]);
  }

  // Waits, boundedly, until the counter reaches `at_least`; returns its last value.
  double WaitForCounter(std::string_view series, double at_least) const {
    double value = 0;
    for (auto give_up = Clock::now() + 20s; Clock::now() < give_up;
         std::this_thread::sleep_for(50ms)) {
      value = Counter(series);
      if (value >= at_least) break;
    }
    return value;
  }

  // Kept-alive connections that have had one answer each and now wait, in the order opened.
  std::vector<test_http::HttpClient> OpenIdle(int count) {
    std::vector<test_http::HttpClient> idle;
    for (int i = 0; i < count; ++i) {
      auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()), 5s);
      if (!client) break;
      auto answer = client->Request("GET", "/idle");
      if (!answer || answer->status != 404) break;
      idle.push_back(std::move(*client));
    }
    return idle;
  }

  int operators_port_ = 0;
};

// A list of about `bytes` bytes: rows with long titles.
void SeedList(const test_support::TestDatabase& db, int rows, int title_bytes) {
  db.ExecSql("INSERT INTO mst_todos (title, description, user_id) SELECT repeat('t', " +
             std::to_string(title_bytes) + "), 'd', 1 FROM generate_series(1, " +
             std::to_string(rows) + ")");
}

// Clients that ask for a large list and never read hold their answers in the server; beyond the
// budget, those that have waited longest lose them, and a client that reads gets its whole list
// while they keep coming.
TEST_F(ConnectionsFaultTest, TheMemoryBudgetDropsTheAnswersOfClientsThatDoNotRead) {
  SeedList(db(), 3000, 2000);  // about 6 MB
  Start({{"TARNWICK_WRITE_BUDGET_MB", "8"}});
  auto whole = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->status, 200);
  const std::size_t list_bytes = whole->body.size();
  ASSERT_GT(list_bytes, 5'000'000u);

  const std::string request = test_http::BuildRequest(
      "GET", "/api/v1/todos", {{"Authorization", "Bearer " + admin_token()}});
  constexpr int kSilent = 10;
  std::vector<RawClient> silent;
  std::optional<Result<HttpResponse>> read_meanwhile;
  for (int i = 0; i < kSilent; ++i) {
    silent.emplace_back(port(), 4096).Send(request);
    std::this_thread::sleep_for(100ms);  // in a known order: the first has waited longest
    if (i == kSilent / 2) read_meanwhile = Call("GET", "/api/v1/todos");
  }
  // With room for one of these answers, each that joins drops one that waits.
  const double dropped = WaitForCounter("tarnwick_http_answers_dropped_total", kSilent - 2);
  EXPECT_GE(dropped, kSilent - 2);
  EXPECT_LE(dropped, kSilent);

  ASSERT_TRUE(read_meanwhile.has_value() && read_meanwhile->has_value());
  EXPECT_EQ((*read_meanwhile)->status, 200);
  EXPECT_EQ((*read_meanwhile)->body.size(), list_bytes);
  auto after = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body.size(), list_bytes);

  // The dropped ones got less than their answer and a closed connection, the first among them;
  // one still waiting when the last list was asked for may have been dropped for it.
  EXPECT_LT(silent.front().ReadToEnd(), list_bytes);
  std::size_t cut_off = 1;
  for (std::size_t i = 1; i < silent.size(); ++i) {
    if (silent[i].ReadToEnd() < list_bytes) ++cut_off;
  }
  EXPECT_EQ(static_cast<double>(cut_off), Counter("tarnwick_http_answers_dropped_total"));
}

// With every descriptor held by kept-alive connections that wait for a request, a fresh client
// is still served: the connections that have waited longest make room, at the connection cap
// (the default one, from the descriptor limit) and, with the cap above the limit, when accepting
// fails for want of descriptors.
TEST_F(ConnectionsFaultTest, IdleConnectionsMakeRoomAtTheDescriptorLimit) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
  };
  const Case cases[] = {
      {"the default cap", {}},
      {"the descriptor limit itself", {{"TARNWICK_MAX_CONNECTIONS", "100000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.environment, 160);
    std::vector<test_http::HttpClient> idle = OpenIdle(400);
    // More than the server can hold at once: the early ones were closed to make room.
    ASSERT_EQ(idle.size(), 400u);
    auto fresh = Call("GET", "/api/v1/todos");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_EQ(fresh->status, 200);
    EXPECT_TRUE(idle.front().PeerClosed());
    auto latest = idle.back().Request("GET", "/idle");
    ASSERT_TRUE(latest.has_value()) << latest.error().message;
    EXPECT_EQ(latest->status, 404);
    EXPECT_GE(Counter("tarnwick_connections_closed_for_room_total{listener=\"api\"}"), 200);
    idle.clear();
    server().Kill();
  }
}

// Silent connections to the operators' port, beyond its cap and the process's descriptor limit,
// leave /readyz and the API answering: the longest silent one makes room for each new one.
TEST_F(ConnectionsFaultTest, TheOperatorsCapKeepsAFloodOffTheApi) {
  Start({{"TARNWICK_METRICS_MAX_CONNECTIONS", "8"}}, 256);
  std::vector<RawClient> silent;
  for (int i = 0; i < 600; ++i) silent.emplace_back(operators_port_);
  auto ready = Operators("/readyz");
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");
  auto api = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(api.has_value()) << api.error().message;
  EXPECT_EQ(api->status, 200);
  EXPECT_GE(
      WaitForCounter("tarnwick_connections_closed_for_room_total{listener=\"operators\"}", 590),
      590);
  EXPECT_EQ(silent.front().ReadToEnd(), 0u);  // closed without a word
}

// A client that sends its whole request before it reads sees the early refusal: the server
// reads and drops what follows the refused part before it closes, so no reset destroys the
// answer.
TEST_F(ConnectionsFaultTest, AnEarlyRefusalReachesAClientThatSendsItAllFirst) {
  Start({});
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string five_mib(5u << 20, 'b');
  const Case cases[] = {
      {"a 5 MiB body", test_http::BuildRequest("POST", "/api/v1/todos", {}, five_mib), 413},
      {"a 2 MiB header block",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2u << 20, 'h') + "\r\n\r\n", 431},
      {"a bad chunk followed by 3 MiB",
       "POST /api/v1/todos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" +
           std::string(3u << 20, 'c'),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
      ASSERT_TRUE(client.has_value());
      ASSERT_TRUE(client->Send(c.request).has_value());
      auto answer = client->ReadResponse();
      ASSERT_TRUE(answer.has_value()) << "try " << attempt << ": " << answer.error().message;
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->Header("Connection"), "close");
    }
  }
}

}  // namespace
}  // namespace tarnwick::fault
