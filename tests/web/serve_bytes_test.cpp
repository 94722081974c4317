// The connection code driven over memory: the same bytes must get the same answers however the
// reads split them, which is what lets the fuzzers stand in for sockets.
#include "web/serve_bytes.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/executor.h"
#include "support/http/http_client.h"
#include "web/engine.h"

namespace tarnwick::web {
namespace {

using test_http::BuildRequest;

// Holds a router with three routes and runs ServeBytes on it, so a test compares the bytes of the
// answers without a socket or an Engine.
class ServeBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMode(Mode::kTest);
    Add("GET", "/api/v1/todos/:id", [](Context& ctx) -> Task<void> {
      ctx.String(200, "text/plain", "todo " + std::string(ctx.Param("id")));
      co_return;
    });
    Add("POST", "/api/v1/echo", [](Context& ctx) -> Task<void> {
      ctx.String(200, "text/plain", ctx.Body());
      co_return;
    });
    // Suspends and resumes through the executor, as handlers that wait on other threads do.
    Add("GET", "/api/v1/async", [](Context& ctx) -> Task<void> {
      // The lambda only posts the resumption, so the handler stays suspended until the executor
      // runs the posted task. That task resumes it with 7, which makes the seven-byte body "async
      // 7".
      int value = co_await AwaitCallback<int>(
          [](auto resume) { CurrentExecutor()->Post([resume] { resume(7); }); });
      ctx.String(200, "text/plain", "async " + std::to_string(value));
    });
  }

  void Add(std::string_view method, std::string_view pattern, HandlerFunc handler) {
    std::string error;
    // A fatal assertion in a helper returns from the helper alone, so the remaining Add calls in
    // SetUp still run. GoogleTest then skips the test body because SetUp recorded a fatal failure.
    ASSERT_NE(router_.Add(method, pattern, {std::move(handler)}, error), nullptr) << error;
  }

  // The answers without their Date headers, which change by the second.
  std::string Serve(std::string_view input, std::size_t read_size) {
    // The match stops at the first carriage return and takes the line end with it, so exactly the
    // Date line disappears and the headers around it stay adjacent.
    static const std::regex kDate("Date: [^\r]*\r\n");
    return std::regex_replace(ServeBytes(router_, input, read_size), kDate, "");
  }

  Router router_;
};

TEST_F(ServeBytesTest, AnswersDoNotDependOnHowReadsSplitTheBytes) {
  std::string many_headers;
  // Each line is 10 + 8000 + 2 = 8012 bytes, so the loop stops after 132 lines with 1057584 bytes,
  // just past the bound of 1052672.
  while (many_headers.size() <= (1u << 20) + 4096) {
    many_headers += "X-Filler: " + std::string(8000, 'f') + "\r\n";
  }
  // Answers are compared as one string, so a missing, extra or reordered answer fails the row. The
  // HEAD answer announces 18 bytes but carries none, the request behind "Connection: close" gets
  // nothing, and the body cut short expects no output at all.
  const struct {
    std::string name;
    std::string input;
    std::string answers;  // with 16 KiB reads; Date headers removed
  } cases[] = {
      {"pipelined requests",
       BuildRequest("GET", "/api/v1/todos/1") + BuildRequest("POST", "/api/v1/echo", {}, "hi") +
           BuildRequest("GET", "/api/v1/async") + BuildRequest("GET", "/api/v1/todos/2/") +
           BuildRequest("HEAD", "/api/v1/todos/1") +
           "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\ntodo 1"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nasync 7"
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /api/v1/todos/2\r\nContent-Length: 50\r\n\r\n"
       "<a href=\"/api/v1/todos/2\">Moved Permanently</a>.\n\n"
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nabcde"},
      {"a closing request ends the connection",
       BuildRequest("GET", "/api/v1/todos/1", {{"Connection", "close"}}) +
           BuildRequest("GET", "/api/v1/todos/2"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
       "Connection: close\r\n\r\ntodo 1"},
      {"a header block over the limit",
       "GET /api/v1/todos/1 HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"a request cut off in its body",
       BuildRequest("POST", "/api/v1/echo", {}, "hello").substr(0, 60), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serve(c.input, 16 * 1024), c.answers);
    // One byte splits every token and line end, and 7 puts the cuts at shifting places. The
    // expected text is the same as for 16 KiB reads.
    for (std::size_t read_size : {1u, 7u, 4096u}) {
      if (read_size == 1 && c.input.size() > 100000) continue;  // a million reads say nothing new
      SCOPED_TRACE("reads of " + std::to_string(read_size));
      EXPECT_EQ(Serve(c.input, read_size), c.answers);
    }
  }
}

}  // namespace
}  // namespace tarnwick::web
