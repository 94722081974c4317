// A request whose client goes away while its chain waits: the chain's cancellation signal, the
// read-ahead that watches for it, and what is written and logged afterwards.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http/http_client.h"
#include "web/engine.h"
#include "web/held_request.h"
#include "web/output_capture.h"

namespace tarnwick::web {
namespace {

using test_http::BuildRequest;
using test_http::HttpClient;

class CancellationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMode(Mode::kTest);
    engine_ = Engine::New();
    RouterGroup& api = engine_->Group("/api/v1");
    api.GET("/hold", "Hold", {[this](Context& ctx) { return held_.Hold(ctx); }});
    api.GET("/todos/:id", "Get", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", "todo " + std::string(ctx.Param("id")));
              co_return;
            }});
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    held_.ReleaseAll();
    // The releases are posted to the io threads; let them run before the loops stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine_->Stop();
  }

  HttpClient Connect() {
    auto client = HttpClient::Connect(port_);
    EXPECT_TRUE(client) << client.error().message;
    return std::move(*client);
  }

  HeldRequests held_;
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

// A client that closes, resets or half-closes a kept-alive connection has given up on it: the
// waiting work is dropped, nothing is written, and the log line records why. One that said its
// request was the last may half-close and still wait for the answer.
TEST_F(CancellationTest, AClientThatLeavesCancelsItsRequestAndIsLoggedWithItsAddress) {
  enum class Leave { kClose, kReset, kHalfClose };
  const struct {
    std::string name;
    std::string request;
    Leave leave;
    bool cancelled;
    std::string error;  // the log line's error, after "read tcp <local>-><peer>: "
  } cases[] = {
      {"close", BuildRequest("GET", "/api/v1/hold"), Leave::kClose, true, "EOF"},
      {"reset", BuildRequest("GET", "/api/v1/hold"), Leave::kReset, true,
       "read: connection reset by peer"},
      {"half-close, keep-alive", BuildRequest("GET", "/api/v1/hold"), Leave::kHalfClose, true,
       "EOF"},
      {"half-close, Connection: close",
       BuildRequest("GET", "/api/v1/hold", {{"Connection", "close"}}), Leave::kHalfClose, false,
       ""},
      {"half-close, HTTP/1.0", "GET /api/v1/hold HTTP/1.0\r\n\r\n", Leave::kHalfClose, false, ""},
  };
  int cancelled = 0;
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture out(STDOUT_FILENO);
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(held_.WaitStarted(++started));
    switch (c.leave) {
      case Leave::kClose:
        client = Connect();  // the old connection is closed in the move
        break;
      case Leave::kReset:
        client.Reset();
        break;
      case Leave::kHalfClose:
        client.ShutdownSend();
        break;
    }
    if (c.cancelled) {
      ASSERT_TRUE(held_.WaitCancelled(++cancelled));
      ASSERT_TRUE(out.WaitFor("Error #01"));
      std::string text = out.Stop();
      std::regex line(
          R"(\| 503 \|.*\| +127\.0\.0\.1 \| GET +"/api/v1/hold"\nError #01: client closed the connection before the answer: read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )" +
          c.error + "\n");
      EXPECT_TRUE(std::regex_search(text, line)) << text;
      if (c.leave == Leave::kHalfClose) {
        EXPECT_TRUE(client.PeerClosed());
      }
    } else {
      // Long enough for the end of the stream to have been seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held_.ReleaseAll();
      auto answer = client.ReadResponse();
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "held");
      EXPECT_EQ(held_.cancelled(), cancelled);
    }
  }
  EXPECT_TRUE(held_.SawContextSignal());
}

// What a pipelining client sends while its request waits is read ahead and served next, whether
// it came with the first request or during its wait; the connection stays usable.
TEST_F(CancellationTest, ReadAheadDuringAWaitKeepsPipelinedRequests) {
  HttpClient client = Connect();
  std::size_t started = 0;
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "sent together" : "sent during the wait");
    std::string hold = BuildRequest("GET", "/api/v1/hold");
    std::string next =
        BuildRequest("GET", "/api/v1/todos/7") + BuildRequest("GET", "/api/v1/todos/8");
    ASSERT_TRUE(client.Send(together ? hold + next : hold));
    ASSERT_TRUE(held_.WaitStarted(++started));
    if (!together) {
      ASSERT_TRUE(client.Send(next));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    held_.ReleaseAll();
    for (std::string body : {"held", "todo 7", "todo 8"}) {
      auto answer = client.ReadResponse();
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, body);
    }
  }
  auto last = client.Request("GET", "/api/v1/todos/9");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->body, "todo 9");
  EXPECT_EQ(held_.cancelled(), 0);
}

// A request that waited leaves its read of the socket pending for the next one. That read
// serves whatever comes next, however late, and the connection still ends as any idle one does:
// when its client leaves (no log line, nothing cancelled) and at a graceful stop.
TEST_F(CancellationTest, TheReadAWaitLeavesPendingServesTheNextRequest) {
  std::size_t started = 0;
  auto answer_held = [&](HttpClient& client) {
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/api/v1/hold")));
    ASSERT_TRUE(held_.WaitStarted(++started));
    held_.ReleaseAll();
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "held");
  };

  HttpClient client = Connect();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    answer_held(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    auto next = client.Request("GET", "/api/v1/todos/" + std::to_string(round));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "todo " + std::to_string(round));
  }
  answer_held(client);

  OutputCapture out(STDOUT_FILENO);
  HttpClient leaving = Connect();
  answer_held(leaving);
  leaving = Connect();  // the old connection is closed in the move
  answer_held(client);
  ASSERT_TRUE(out.WaitFor("[TARNWICK]"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string text = out.Stop();
  EXPECT_EQ(text.find("Error #"), std::string::npos) << text;
  EXPECT_EQ(held_.cancelled(), 0);

  engine_->Shutdown();
  engine_->CloseIdleConnections();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine_->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine_->OpenConnections(), 0u);
  EXPECT_TRUE(client.PeerClosed());
}

}  // namespace
}  // namespace tarnwick::web
