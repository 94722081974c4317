// The connection's time limits, each short here: what outlives its limit is closed (a request
// line or header cut short is told 408 first), and a client that keeps up is never touched.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http/http_client.h"
#include "web/engine.h"
#include "web/output_capture.h"

namespace tarnwick::web {
namespace {

using namespace std::chrono_literals;
using test_http::BuildRequest;
using test_http::HttpClient;
using Clock = std::chrono::steady_clock;

// Larger than both sockets' buffers on loopback, so that its writer has to wait for the reader.
const std::string& BigBody() {
  static const std::string body(12u << 20, 'b');
  return body;
}

struct LimitSettings {
  const char* header = "0.6";
  const char* body = "0.6";
  const char* write = "0.6";
  const char* idle = "0.9";
};

class TimeLimitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine_) engine_->Stop();
    for (const char* name : kNames) ::unsetenv(name);
  }

  void StartEngine(const LimitSettings& limits) {
    SetMode(Mode::kTest);
    const char* values[] = {limits.header, limits.body, limits.write, limits.idle};
    for (std::size_t i = 0; i < std::size(kNames); ++i) ::setenv(kNames[i], values[i], 1);
    engine_ = Engine::New();
    RouterGroup& api = engine_->Group("/api/v1");
    api.GET("/todos", "List", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", "list");
              co_return;
            }});
    api.GET("/big", "Big", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", BigBody());
              co_return;
            }});
    api.POST("/echo", "Echo", {[](Context& ctx) -> Task<void> {
               ctx.String(200, "text/plain", ctx.Body());
               co_return;
             }});
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }

  HttpClient Connect() {
    auto client = HttpClient::Connect(port_);
    EXPECT_TRUE(client) << client.error().message;
    return std::move(*client);
  }

  // Waits until the server holds `count` connections; false after `limit`.
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds limit = 5s) {
    for (auto give_up = Clock::now() + limit; Clock::now() < give_up;) {
      if (engine_->OpenConnections() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return engine_->OpenConnections() == count;
  }

  static constexpr const char* kNames[] = {"TARNWICK_HEADER_TIMEOUT", "TARNWICK_BODY_TIMEOUT",
                                           "TARNWICK_WRITE_TIMEOUT", "TARNWICK_IDLE_TIMEOUT"};
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(TimeLimitTest, ClosesWhatOutlivesItsLimitWithoutALogLine) {
  StartEngine({});
  const struct {
    std::string name;
    std::string first;  // a whole request answered first; empty for none
    std::string then;   // sent next, never finished
    bool read_answers;
    int refusal;         // the status written before the close; 0 for none
    std::size_t logged;  // request log lines: only answers that went out whole have one
  } cases[] = {
      {"nothing sent", "", "", true, 0, 0},
      {"half a request line", "", "GET /api/v1/to", true, 408, 0},
      {"half a header", "", "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\nAcc", true, 408, 0},
      {"half a header after an answer", BuildRequest("GET", "/api/v1/todos"),
       "GET /api/v1/todos HTTP/1.1\r\nHo", true, 0, 1},
      {"half a body", "", "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhal",
       true, 0, 0},
      {"idle after an answer", BuildRequest("GET", "/api/v1/todos"), "", true, 0, 1},
      {"an answer never read", BuildRequest("GET", "/api/v1/big"), "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture out(STDOUT_FILENO);
    HttpClient client = Connect();
    if (!c.first.empty()) {
      ASSERT_TRUE(client.Send(c.first));
      if (c.read_answers) {
        ASSERT_TRUE(client.ReadResponse());
      }
    }
    ASSERT_TRUE(client.Send(c.then));
    ASSERT_TRUE(WaitForConnections(1));
    auto sent = Clock::now();
    ASSERT_TRUE(WaitForConnections(0)) << "still open";
    // Not before its limit (0.6 s, less the time the first request took).
    EXPECT_GE(Clock::now() - sent, 400ms);
    if (c.read_answers) {
      auto refusal = client.ReadResponse();
      if (c.refusal != 0) {
        ASSERT_TRUE(refusal) << refusal.error().message;
        EXPECT_EQ(refusal->status, c.refusal);
        EXPECT_EQ(refusal->Header("Connection"), "close");
      } else {
        EXPECT_FALSE(refusal) << refusal->status;
      }
    }
    std::string text = out.Stop();
    std::size_t lines = 0;
    for (std::size_t at = text.find("[TARNWICK]"); at != std::string::npos;
         at = text.find("[TARNWICK]", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.logged) << text;
  }
}

// Limits are per phase, and writing counts time without progress: clients that keep going are
// served however long they take in all.
TEST_F(TimeLimitTest, KeepsClientsThatKeepUp) {
  StartEngine({});
  HttpClient idle = Connect();
  // A kept-alive connection used every 0.5 s, for well over its idle limit.
  for (int i = 0; i < 5; ++i) {
    auto answer = idle.Request("GET", "/api/v1/todos");
    ASSERT_TRUE(answer) << i << ": " << answer.error().message;
    std::this_thread::sleep_for(500ms);
  }
  // A body sent in pieces, all within the body limit from the end of the header.
  ASSERT_TRUE(idle.Send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
  for (char c : std::string("slow")) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(idle.Send(std::string(1, c)));
  }
  auto echoed = idle.ReadResponse();
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->body, "slow");
  // A large answer read slowly through a small receive buffer: several times the write limit
  // in all, never stalled that long. (The kernel reports a socket writable again only once a
  // third of its send buffer is free, so "progress" comes in steps of that size.)
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = BuildRequest("GET", "/api/v1/big");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  auto started = Clock::now();
  std::size_t received = 0;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    std::this_thread::sleep_for(20ms);
    ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
    if (received >= BigBody().size()) break;
  }
  ::close(fd);
  EXPECT_GE(received, BigBody().size());
  EXPECT_GT(Clock::now() - started, 1200ms);  // so the reading did outlast the limit twice
}

TEST_F(TimeLimitTest, ZeroSwitchesALimitOff) {
  StartEngine({.header = "0", .body = "0", .write = "0", .idle = "0"});
  HttpClient silent = Connect();
  HttpClient half = Connect();
  HttpClient idle = Connect();
  ASSERT_TRUE(half.Send("GET /api/v1/todos HTTP/1.1\r\nHo"));
  ASSERT_TRUE(idle.Request("GET", "/api/v1/todos"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engine_->OpenConnections(), 3u);
  ASSERT_TRUE(half.Send("st: x\r\n\r\n"));
  auto answer = half.ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "list");
  EXPECT_TRUE(idle.Request("GET", "/api/v1/todos"));
  EXPECT_TRUE(silent.Request("GET", "/api/v1/todos"));
}

}  // namespace
}  // namespace tarnwick::web
