// End-to-end tests of the engine: a real listener on a free port, real sockets, raw requests.
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/executor.h"
#include "support/http/http_client.h"
#include "web/engine.h"
#include "web/output_capture.h"

namespace tarnwick::web {
namespace {

using test_http::BuildRequest;
using test_http::HttpClient;
using test_http::HttpResponse;
using std::string_literals::operator""s;

// Restores test mode whatever a test switched to.
class ModeGuard {
 public:
  // The earlier mode is not saved: the destructor sets kTest whatever was in force. Guards
  // therefore do not nest, since an inner one would end the outer one's mode too.
  explicit ModeGuard(Mode mode) { SetMode(mode); }
  ~ModeGuard() { SetMode(Mode::kTest); }
};

// Each test gets its own engine on its own port. The tests talk to it over sockets, and the
// promises below let a test and the /wait handler step in turn.
class ServerTest : public ::testing::Test {
 protected:
  // The mode is set before Engine::New because creating an engine and adding routes print lines in
  // debug mode. A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    SetMode(Mode::kTest);
    engine_ = Engine::New();
    RegisterRoutes(engine_->Group("/api/v1"));
    // Port 0 asks the system for a free port. Start returns the one it got, and Connect uses it
    // from port_.
    auto port = engine_->Start(":0");
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    // Lets a handler still blocked in /wait go on before the engine is stopped. A promise takes
    // one value, and a second set_value throws, so a test that has released the handler itself
    // must put a fresh promise here.
    release_wait_.set_value();
    engine_->Stop();
  }

  void RegisterRoutes(RouterGroup& api) {
    api.GET("/todos", "List", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", "list");
              // The co_return makes the lambda a coroutine. Without it this would be a plain
              // function that has to return a Task itself.
              co_return;
            }});
    api.GET("/todos/:id", "Get", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", "todo " + std::string(ctx.Param("id")));
              co_return;
            }});
    // Sends back the body as the chain sees it, which lets a test check that chunk sizes,
    // extensions and the closing chunk have been taken out.
    api.POST("/echo", "Echo", {[](Context& ctx) -> Task<void> {
               ctx.String(200, "text/plain", ctx.Body());
               co_return;
             }});
    // Stands before the real handler in the chain. Abort is what keeps that handler from running:
    // returning alone would let it write "in" after the 401. The lower-case name must find the
    // "Authorization" header the client sends.
    HandlerFunc guard = [](Context& ctx) -> Task<void> {
      if (ctx.Header("authorization") != "Bearer ok") {
        ctx.JSON(401, [](std::string& out) { out.append("{\"err\":\"no\"}"); });
        ctx.Abort();
      }
      co_return;
    };
    api.GET("/guarded", "Guarded", {guard, [](Context& ctx) -> Task<void> {
                                      ctx.String(200, "text/plain", "in");
                                      co_return;
                                    }});
    // Finishes on a later turn of the io loop, so the connection has to wait for the chain.
    api.GET("/async", "Async", {[](Context& ctx) -> Task<void> {
              // The callback is posted to the current executor rather than called in place, so the
              // coroutine suspends first. The argument of resume becomes the value of co_await,
              // giving the answer "async 7".
              int value = co_await AwaitCallback<int>(
                  [](auto resume) { CurrentExecutor()->Post([resume] { resume(7); }); });
              ctx.String(200, "text/plain", "async " + std::to_string(value));
            }});
    api.GET("/panic", "Panic", {[](Context&) -> Task<void> {
              // The co_return is never reached, but its presence makes the lambda a coroutine, so
              // the exception leaves a coroutine body and not a plain call.
              throw std::runtime_error("boom");
              co_return;
            }});
    // The answer is set before the throw, so recovery finds a status of 200 already in place.
    api.GET("/panic-after-write", "PanicAfterWrite", {[](Context& ctx) -> Task<void> {
              ctx.String(200, "text/plain", "partial");
              throw std::runtime_error("late boom");
              co_return;
            }});
    // Holds its io thread until the test lets go: time for the client to vanish.
    api.GET("/wait", "Wait", {[this](Context& ctx) -> Task<void> {
              // The promise can be set once, so a test may request /wait a single time: a second
              // call would throw here.
              wait_started_.set_value();
              release_wait_future_.wait();
              ctx.String(200, "text/plain", std::string(64 * 1024, 'x'));
              co_return;
            }});
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  HttpClient Connect() {
    auto client = HttpClient::Connect(port_);
    EXPECT_TRUE(client) << client.error().message;
    return std::move(*client);
  }

  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
  std::promise<void> wait_started_;
  std::promise<void> release_wait_;
  // Must stay below release_wait_: members are initialized in the order they are declared, and
  // this one takes its future from that promise. It keeps the first promise's state even after a
  // test replaces release_wait_.
  std::shared_future<void> release_wait_future_ = release_wait_.get_future().share();
};

// All cases share one client, so each answer also shows that the exchange before it left the
// connection in step. A body byte left unread or sent in excess would spoil the next case.
TEST_F(ServerTest, ServesChainsOnOneKeptAliveConnection) {
  const struct {
    std::string request;
    bool head = false;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {BuildRequest("GET", "/api/v1/todos?limit=5"), false, 200, "text/plain", "list"},
      {BuildRequest("GET", "/api/v1/todos/42"), false, 200, "text/plain", "todo 42"},
      {BuildRequest("GET", "/api/v1/todos/a%20b"), false, 200, "text/plain", "todo a b"},
      {BuildRequest("POST", "/api/v1/echo", {}, "hello"), false, 200, "text/plain", "hello"},
      {"POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       false, 200, "text/plain", "hello world"},
      {BuildRequest("GET", "/api/v1/guarded"), false, 401, "application/json; charset=utf-8",
       "{\"err\":\"no\"}"},
      {BuildRequest("GET", "/api/v1/guarded", {{"Authorization", "Bearer ok"}}), false, 200,
       "text/plain", "in"},
      {BuildRequest("GET", "/api/v1/async"), false, 200, "text/plain", "async 7"},
      {BuildRequest("GET", "/api/v1/Todos"), false, 404, "text/plain", "404 page not found"},
      {BuildRequest("PUT", "/api/v1/todos"), false, 404, "text/plain", "404 page not found"},
      {BuildRequest("GET", "/api/v1"), false, 404, "text/plain", "404 page not found"},
      {BuildRequest("HEAD", "/api/v1/todos"), true, 404, "text/plain", ""},
  };
  HttpClient client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto response = client.RoundTrip(c.request, c.head);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Content-Type"), c.content_type);
    EXPECT_EQ(response->body, c.body);
    EXPECT_TRUE(response->HasHeader("Date"));
    EXPECT_FALSE(response->HasHeader("Connection"));
  }
  auto head = client.RoundTrip(BuildRequest("HEAD", "/x"), true);
  ASSERT_TRUE(head);
  // "404 page not found" is 18 bytes long. The answer to HEAD declares that length though it
  // carries no body.
  EXPECT_EQ(head->Header("Content-Length"), "18");
}

TEST_F(ServerTest, RedirectsAFinalSlash) {
  // GET gets a 301 with a small page, POST a 307 with no body and no Content-Type. The query is
  // kept, with & and ' escaped in the page but not in Location. A forwarded prefix is reduced
  // before use: "/edge/../proxy_1/" becomes "/proxy1", with the dot segment resolved and the
  // underscore and final slash dropped.
  const struct {
    std::string method;
    std::string target;
    test_http::HeaderList headers;
    int status;
    std::string location;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"GET",
       "/api/v1/todos/",
       {},
       301,
       "/api/v1/todos",
       "text/html; charset=utf-8",
       "<a href=\"/api/v1/todos\">Moved Permanently</a>.\n\n"},
      {"GET",
       "/api/v1/todos/?page=2&a='x'",
       {},
       301,
       "/api/v1/todos?page=2&a='x'",
       "text/html; charset=utf-8",
       "<a href=\"/api/v1/todos?page=2&amp;a=&#39;x&#39;\">Moved Permanently</a>.\n\n"},
      {"GET",
       "/api/v1/todos/7/",
       {},
       301,
       "/api/v1/todos/7",
       "text/html; charset=utf-8",
       "<a href=\"/api/v1/todos/7\">Moved Permanently</a>.\n\n"},
      {"GET",
       "/api/v1/todos/a%20b/",
       {},
       301,
       "/api/v1/todos/a%20b",
       "text/html; charset=utf-8",
       "<a href=\"/api/v1/todos/a%20b\">Moved Permanently</a>.\n\n"},
      // A redirect runs no chain, so no guard answers it.
      {"GET",
       "/api/v1/guarded/",
       {},
       301,
       "/api/v1/guarded",
       "text/html; charset=utf-8",
       "<a href=\"/api/v1/guarded\">Moved Permanently</a>.\n\n"},
      {"GET",
       "/api/v1/todos/",
       {{"X-Forwarded-Prefix", "/edge/../proxy_1/"}},
       301,
       "/proxy1/api/v1/todos",
       "text/html; charset=utf-8",
       "<a href=\"/proxy1/api/v1/todos\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/v1/echo/?q=1", {}, 307, "/api/v1/echo?q=1", "", ""},
  };
  HttpClient client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = client.Request(c.method, c.target, c.headers);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Location"), c.location);
    // Header gives an empty string for a missing header, so HasHeader is needed to tell an absent
    // Content-Type from an empty one.
    EXPECT_EQ(response->HasHeader("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(response->Header("Content-Type"), c.content_type);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(ServerTest, LogsOneLinePerChainButNoneForRedirects) {
  OutputCapture out(STDOUT_FILENO);
  {
    HttpClient client = Connect();
    for (const char* target : {"/api/v1/todos/", "/api/v1/todos/42?x=%22y", "/nowhere/%09"}) {
      auto response = client.Request("GET", target);
      ASSERT_TRUE(response) << response.error().message;
    }
  }
  // The client may have its answer before the log line is out, so the test waits for the line of
  // the last request.
  bool logged = out.WaitFor("/nowhere");
  std::string text = out.Stop();
  ASSERT_TRUE(logged) << text;
  std::regex line(
      R"(\[TARNWICK\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| {0,12}\S+ \| {7}127\.0\.0\.1 \| GET {5} (".*")\n)");
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    lines.emplace_back((*it)[1], (*it)[2]);
  }
  // The bytes between the lines all belong to matched lines.
  std::size_t matched = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    matched += static_cast<std::size_t>(it->length());
  }
  EXPECT_EQ(matched, text.size()) << text;
  // The path is logged decoded and then escaped, so %09 shows as \t, while the query stays as it
  // was sent, with %22 intact. The redirect of the first target has no entry.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"200", R"("/api/v1/todos/42?x=%22y")"},
      {"404", R"("/nowhere/\t")"},
  };
  EXPECT_EQ(lines, expected) << text;
}

TEST_F(ServerTest, RecoversFromAFailingHandler) {
  const struct {
    // Debug mode adds the request's head to the recovery entry, release mode leaves it out. The
    // engine was started in test mode, so the mode has to take effect when the failure is handled.
    Mode mode;
    bool header_block;
  } cases[] = {{Mode::kDebug, true}, {Mode::kRelease, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_block ? "debug" : "release");
    ModeGuard mode(c.mode);
    OutputCapture err(STDERR_FILENO);
    HttpClient client = Connect();
    auto response = client.Request("GET", "/api/v1/panic",
                                   {{"Authorization", "Bearer secret"},
                                    {"Cookie", "session=secret"},
                                    {"x-api-key", "secret"},
                                    {"user-agent", "probe\t1"}});
    // The same connection goes on serving.
    auto next = client.Request("GET", "/api/v1/todos");
    // Nothing waits for the entry here: it has to be on stderr by the time the second answer on
    // this connection has been read.
    std::string text = err.Stop();

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "");
    EXPECT_FALSE(response->HasHeader("Content-Type"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);

    // Names appear in canonical case, so x-api-key becomes X-Api-Key. The values of the three
    // credential headers are replaced by a star, and the tab in the user agent is written as \t.
    // The last header ends in a bare line feed.
    std::string headers = c.header_block ? "GET /api/v1/panic HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Authorization: *\r\nCookie: *\r\nX-Api-Key: *\r\n"
                                           "User-Agent: probe\\t1\n"
                                         : "";
    // The header text goes into the pattern literally, so its special characters get a backslash
    // first: "*" becomes "\*". The loose part after "boom" accepts any text up to the colour
    // reset. As regex_match must cover the whole capture, a second entry or stray output fails the
    // test.
    std::regex entry(
        "^\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
        "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n" +
        std::regex_replace(headers, std::regex(R"([\[\]\*.\\])"), R"(\$&)") +
        "boom\n[^\x1b]+\x1b\\[0m\n$");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST_F(ServerTest, KeepsAnAnswerAlreadyWrittenBeforeAFailure) {
  // The warning about the overridden status is a debug line, so the test needs debug mode.
  ModeGuard mode(Mode::kDebug);
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  HttpClient client = Connect();
  auto response = client.Request("GET", "/api/v1/panic-after-write");
  bool logged = out.WaitFor("\"/api/v1/panic-after-write\"");
  std::string text = out.Stop();
  std::string entry = err.Stop();

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "partial");
  ASSERT_TRUE(logged) << text;
  // Recovery wants a 500, but the 200 is already written and stands, both in the answer and in the
  // request log.
  EXPECT_NE(text.find("[TARNWICK-debug] [WARNING] Headers were already written. Wanted to "
                      "override status code 200 with 500\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("| 200 |"), std::string::npos) << text;
  EXPECT_NE(entry.find("late boom\n"), std::string::npos) << entry;
}

TEST_F(ServerTest, RefusesBadRequestsItselfWithoutLogging) {
  std::string many_chunks;
  // Chunk sizes are hexadecimal: 10000 is 65536 bytes. Sixteen chunks make exactly 1 MiB and
  // twenty make 1310720 bytes, so the total breaks the limit while each chunk is far below it.
  for (int i = 0; i < 20; ++i) many_chunks += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  many_chunks += "0\r\n\r\n";
  std::string many_headers;
  // Each field is about 8 KB, so it is the sum that passes the limit. The running size in the name
  // keeps the names distinct.
  while (many_headers.size() <= (1u << 20) + 4096) {
    many_headers +=
        "X-Filler-" + std::to_string(many_headers.size()) + ": " + std::string(8000, 'f') + "\r\n";
  }
  // The size cases sit one byte over the limit: 1048577 in decimal and 100001 in hexadecimal are
  // both 1 MiB plus 1. Requests containing a NUL carry the s suffix, because a plain literal would
  // be cut at the first NUL when turned into a std::string.
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"header block above 1 MiB + 4 KiB",
       "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"one 100 KiB header value",
       "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'v') +
           "\r\n\r\n",
       431},
      {"one 100 KiB header name",
       "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\nX" + std::string(100 * 1024, 'n') + ": 1\r\n\r\n",
       431},
      {"declared body above 1 MiB",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunk above 1 MiB",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       413},
      {"chunked followed by another coding",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"another coding followed by chunked",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"length and chunked together",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"malformed chunk size",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk data longer than its size",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello, world\r\n0\r\n\r\n",
       400},
      {"small chunks adding up to more than 1 MiB",
       "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + many_chunks,
       413},
      {"control byte in the method", "G\x01T /api/v1/todos HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"NUL in the target", "GET /api/v1/to\0dos HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"DEL in the target", "GET /api/v1/todos\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare line feed inside the request line", "GET /api/v1/todos\nHTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"NUL in a header value", "GET /api/v1/todos HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, 400},
      {"invalid percent-encoding", "GET /api/v1/todos/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unsupported version", "GET /api/v1/todos HTTP/2.0\r\nHost: x\r\n\r\n", 400},
  };
  OutputCapture out(STDOUT_FILENO);
  // Failures are collected and reported after the capture ends, because gtest prints to stdout,
  // which is being captured during the loop.
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    HttpClient client = Connect();
    // A send may fail part-way when the server answers before reading everything.
    (void)client.Send(c.request);
    auto response = client.ReadResponse();
    if (!response) {
      failures.push_back(c.name + ": " + response.error().message);
      continue;
    }
    if (response->status != c.status) {
      failures.push_back(c.name + ": status " + std::to_string(response->status));
    }
    // The answer must announce the close and the server must then really close, so that bytes
    // after a refused request, such as the GET in the "chunked, gzip" case, are not served as a
    // new one.
    if (response->Header("Connection") != "close" || !client.PeerClosed()) {
      failures.push_back(c.name + ": connection left open");
    }
  }
  // The server is still there, and none of the refused requests reached the request log.
  HttpClient client = Connect();
  // This valid request should leave the sole log line. The first line has no line feed before it,
  // so finding "\n[" would mean that a refused request was logged too.
  auto alive = client.Request("GET", "/api/v1/todos/after");
  bool logged = out.WaitFor("/api/v1/todos/after");
  std::string text = out.Stop();
  EXPECT_EQ(failures, std::vector<std::string>{});
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  ASSERT_TRUE(logged) << text;
  EXPECT_EQ(text.find("\n["), std::string::npos) << text;  // one line only
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  HttpClient client = Connect();
  // Only the header goes out. The body is held back, so the 100 must come from the header alone;
  // the five bytes follow once it has been read.
  ASSERT_TRUE(
      client.Send("POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->status, 100);
  auto response = client.RoundTrip("hello");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");

  // Too large a body is refused at once, without the interim answer.
  HttpClient big = Connect();
  // The declared 2000000 bytes exceed the limit of 1048576, so the first answer read must already
  // be the 413 and not a 100.
  auto refused = big.RoundTrip(
      "POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 2000000\r\n\r\n");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 413);
}

// A client that sends its request one byte per second holds only its own connection: other
// clients are answered in between, and the slow request is answered once it is complete.
TEST_F(ServerTest, ASlowClientDisturbsNoOtherClient) {
  const std::string request = BuildRequest("GET", "/api/v1/todos/slow");
  HttpClient slow = Connect();
  HttpClient other = Connect();
  // Four single bytes with a pause of one second after each, so the test takes at least four
  // seconds. Each round tries a connection that was open before and a fresh one, as accepting and
  // serving could stall separately.
  for (std::size_t sent = 0; sent < 4; ++sent) {
    ASSERT_TRUE(slow.Send(request.substr(sent, 1)));
    SCOPED_TRACE("after " + std::to_string(sent + 1) + " slow bytes");
    auto answer = other.Request("GET", "/api/v1/todos/" + std::to_string(sent));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "todo " + std::to_string(sent));
    HttpClient fresh = Connect();
    auto fresh_answer = fresh.Request("GET", "/api/v1/todos");
    ASSERT_TRUE(fresh_answer) << fresh_answer.error().message;
    EXPECT_EQ(fresh_answer->status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Sends the rest from offset 4, which must match the number of bytes sent in the loop.
  auto slow_answer = slow.RoundTrip(request.substr(4));
  ASSERT_TRUE(slow_answer) << slow_answer.error().message;
  EXPECT_EQ(slow_answer->body, "todo slow");
}

TEST_F(ServerTest, FollowsKeepAliveRules) {
  // The answer names the connection's fate when it departs from the HTTP/1.1 default: nothing for
  // a plain 1.1 request, "close" when it ends, and "keep-alive" when a 1.0 client asked for it.
  const struct {
    std::string name;
    std::string request;
    std::string connection_header;  // in the answer
    bool stays_open;
  } cases[] = {
      {"1.1 default", "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"1.1 close", "GET /api/v1/todos HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close",
       false},
      {"1.0 default", "GET /api/v1/todos HTTP/1.0\r\n\r\n", "close", false},
      {"1.0 keep-alive", "GET /api/v1/todos HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = Connect();
    auto response = client.RoundTrip(c.request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Connection"), c.connection_header);
    // An open connection is proved by using it again: the same request must get a second full
    // answer.
    if (c.stays_open) {
      auto again = client.RoundTrip(c.request);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->body, "list");
    } else {
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

TEST_F(ServerTest, RecordsAVanishedClientInTheLogLine) {
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  {
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/api/v1/wait")));
    // The reset must come after the handler has started. Sooner, and the server might lose the
    // connection before a chain runs, leaving no log line to check.
    wait_started_.get_future().wait();
    client.Reset();
  }
  release_wait_.set_value();
  // The handler is not affected by the swap, because it waits on release_wait_future_, which still
  // refers to the promise just set.
  release_wait_ = std::promise<void>();  // TearDown sets it again
  bool logged = out.WaitFor("Error #01");
  std::string text = out.Stop();
  std::string entry = err.Stop();
  ASSERT_TRUE(logged) << text;
  // Either error text may appear, depending on how the system reports the write to a reset
  // connection. The status stays 200: the handler had finished its answer and just the sending
  // failed.
  std::regex line(
      R"(\| 200 \|.*"/api/v1/wait"\nError #01: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: write: (broken pipe|connection reset by peer)\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(entry.find(": write: "), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nGET /api/v1/wait HTTP/1.1\r\nHost: 127.0.0.1\x1b[0m\n"),
            std::string::npos)
      << entry;
}

TEST_F(ServerTest, ListenFailuresNameTheAddressAndTheReason) {
  std::string taken = ":" + std::to_string(port_);
  // The fixture's engine already holds the port, which blocks both the wildcard and the loopback
  // address. The other addresses fail on their form: a service name is not accepted as a port,
  // 65536 is one above the highest port, and "8080" lacks the colon. Each message repeats the
  // address as given.
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"127.0.0.1:" + std::to_string(port_),
       "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: Address already in use"},
      {":http-alt", "listen tcp :http-alt: invalid port \"http-alt\""},
      {":65536", "listen tcp :65536: invalid port \"65536\""},
      {"8080", "listen tcp 8080: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto other = Engine::New();
    auto port = other->Start(c.address);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message, c.error);
  }
}

TEST(EngineTest, DebugLinesFollowTheMode) {
  // Three handlers: Logger, Recovery and the one registered below. The group's final slash and the
  // route's leading one must join into a single slash.
  const std::string route_line =
      "[TARNWICK-debug] GET    /api/v1/todos/:id         --> tarnwick::Get (3 handlers)\n";
  const struct {
    Mode mode;
    bool debug;
  } cases[] = {{Mode::kDebug, true}, {Mode::kRelease, false}, {Mode::kTest, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug ? "debug" : "quiet");
    // The mode is set and the capture started before Engine::New, because the first expected debug
    // lines are printed while the engine is created.
    ModeGuard mode(c.mode);
    OutputCapture out(STDOUT_FILENO);
    auto engine = Engine::New();
    engine->Group("/api/v1/").GET("/todos/:id", "tarnwick::Get", {[](Context&) -> Task<void> {
                                    co_return;
                                  }});
    auto port = engine->Start(":0");
    // Results are kept and asserted after Stop. An ASSERT at this point would return with the
    // engine running and print its message into the captured stdout.
    bool logged = false;
    if (port) {
      HttpClient client = *HttpClient::Connect(*port);
      (void)client.Request("GET", "/api/v1/todos/7/?page=2");
      (void)client.Request("GET", "/api/v1/todos/7");
      // The quotes matter: the redirect line contains the same path without them, so the wait ends
      // at the request log line and not before it.
      logged = out.WaitFor("\"/api/v1/todos/7\"");
    }
    engine->Stop();
    std::string text = out.Stop();
    ASSERT_TRUE(port);
    ASSERT_TRUE(logged) << text;
    // Compared as a prefix, since the request log line that follows "[TARNWICK] " holds a time and
    // other changing values.
    std::string expected_debug =
        "[TARNWICK-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
        "middleware already attached.\n\n"
        "[TARNWICK-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n"
        " - using env:\texport TARNWICK_MODE=release\n"
        " - using code:\tweb::SetMode(web::Mode::kRelease)\n\n" +
        route_line +
        "[TARNWICK-debug] Listening and serving HTTP on :0\n"
        "[TARNWICK-debug] redirecting request 301: /api/v1/todos/7 --> /api/v1/todos/7?page=2\n"
        "[TARNWICK] ";
    if (c.debug) {
      EXPECT_EQ(text.substr(0, expected_debug.size()), expected_debug);
    } else {
      // "[TARNWICK] " is 11 characters long. In the quiet modes the request log line must come
      // first, which also shows that request logging does not depend on debug mode.
      EXPECT_EQ(text.substr(0, 11), "[TARNWICK] ") << text;
      EXPECT_EQ(text.find("debug"), std::string::npos) << text;
    }
  }
}

TEST(EngineTest, TheDebugRedirectLineEscapesThePathAsTheRequestLogDoes) {
  ModeGuard mode(Mode::kDebug);
  OutputCapture out(STDOUT_FILENO);
  auto engine = Engine::New();
  engine->Group("/api/v1").GET("/todos/:id", "tarnwick::Get",
                               {[](Context&) -> Task<void> { co_return; }});
  auto port = engine->Start(":0");
  // Empty if Start failed, so the answer can be checked after the engine and the capture have been
  // stopped.
  std::optional<Result<HttpResponse>> response;
  if (port) {
    HttpClient client = *HttpClient::Connect(*port);
    // A clear-screen sequence, a window title, and a line end followed by a forged log line.
    response = client.Request(
        "GET", "/api/v1/todos/%1b%5b2J%1b%5d0%3bx%07%0d%0a%5bTARNWICK%5d%20%22%5c%ff/");
  }
  engine->Stop();
  std::string text = out.Stop();
  ASSERT_TRUE(port);
  ASSERT_TRUE(response && *response);
  EXPECT_EQ((*response)->status, 301);
  const std::size_t line = text.find("[TARNWICK-debug] redirecting request 301: ");
  ASSERT_NE(line, std::string::npos) << text;
  // Cuts out the text up to the arrow. Decoded control bytes must appear as escapes: %1b as \x1b,
  // %07 as \a, %0d%0a as \r\n, and the invalid byte %ff as \xff. The quote and the backslash each
  // gain a backslash.
  EXPECT_EQ(text.substr(line, text.find(" --> ", line) - line),
            R"([TARNWICK-debug] redirecting request 301: /api/v1/todos/\x1b[2J\x1b]0;x\a\r\n)"
            R"([TARNWICK] \"\\\xff)");
  EXPECT_EQ(text.find_first_of("\x1b\r\a"), std::string::npos) << text;
  // A real request log line has a date after the tag. A quote there, at the start of a line, could
  // come only from the path's own line end getting through unescaped.
  EXPECT_EQ(text.find("\n[TARNWICK] \""), std::string::npos) << text;
}

TEST(EngineTest, ModeComesFromTheEnvironment) {
  // An unset variable and an empty one both mean debug.
  const struct {
    const char* value;
    Mode mode;
  } cases[] = {
      {nullptr, Mode::kDebug},     {"", Mode::kDebug},    {"debug", Mode::kDebug},
      {"release", Mode::kRelease}, {"test", Mode::kTest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("TARNWICK_MODE");
    } else {
      ::setenv("TARNWICK_MODE", c.value, 1);
    }
    // Starts from a mode other than the expected one, so the check cannot pass on a value left
    // from before: kDebug when kTest is expected, kTest otherwise.
    SetMode(Mode::kTest == c.mode ? Mode::kDebug : Mode::kTest);
    InitModeFromEnvironment();
    EXPECT_EQ(CurrentMode(), c.mode);
  }
  ::setenv("TARNWICK_MODE", "Release", 1);
  // Runs in a child process, so the exit with code 2 does not end the test run, and the pattern is
  // matched against the child's stderr. Names are case-sensitive: "Release" is refused where
  // "release" is accepted.
  EXPECT_EXIT(InitModeFromEnvironment(), ::testing::ExitedWithCode(2),
              R"(panic: TARNWICK_MODE unknown: Release \(available mode: debug release test\))");
  ::unsetenv("TARNWICK_MODE");
  SetMode(Mode::kTest);
}

}  // namespace
}  // namespace tarnwick::web
