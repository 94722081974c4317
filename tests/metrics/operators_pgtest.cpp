// The operators' listener of the real binary: what it reports after traffic (checked by
// promtool), that the API does not see it, and readiness as the database and a stop change it.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fault/fault_fixture.h"
#include "fault/stall_proxy.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

// Runs the service with a second listener for operators on a port of its own. Call() from the
// fixture talks to the API's port, Operators() to this one.
class OperatorsTest : public FaultTest {
 protected:
  // The metrics address is overwritten whatever `extra` holds, while emplace keeps a ready
  // time-out that the caller has set. The function returns void because the ASSERT_ macros need
  // that.
  void StartWithOperators(std::map<std::string, std::string> extra = {}, int db_port = 0) {
    auto port = test::FreePort();
    ASSERT_TRUE(port.has_value());
    operators_port_ = *port;
    extra["TARNWICK_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(operators_port_);
    extra.emplace("TARNWICK_READY_TIMEOUT", "0.5");
    StartService({.db_port = db_port, .environment = extra});
    ASSERT_TRUE(server().WaitForPort(operators_port_, 5s)) << server().Stderr();
  }

  // Connects anew for each request, so no call depends on the server having kept an earlier
  // connection open. A refused connection comes back as an error, not as a test failure, so that a
  // polling loop can try again.
  Result<HttpResponse> Operators(std::string_view method, std::string_view target) const {
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(operators_port_));
    if (!client) return std::unexpected(client.error());
    return client->Request(method, target);
  }

  // The value of the sample written exactly as `series` ("name{labels}"), if there is one.
  static std::optional<double> Sample(const std::string& text, const std::string& series) {
    // The trailing space keeps a name from matching a longer one that begins with it. The match
    // must also start a line: "# HELP tarnwick_hash_queue_depth ..." holds the name and a space
    // too, but stands after a space, not a line break, and is passed over.
    const std::string start = series + " ";
    for (std::size_t at = text.find(start); at != std::string::npos;
         at = text.find(start, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
    }
    return std::nullopt;
  }

  int operators_port_ = 0;
};

// promtool's own reading of the format and its naming rules; its output names every problem.
void ExpectPromtoolAccepts(const std::string& scrape) {
  test::ScopedTempDir dir;
  dir.WriteFile("scrape.txt", scrape);
  const std::string out = (dir.path() / "promtool.txt").string();
  // Both output streams go to one file, so a failure can show all that promtool said. If promtool
  // is not installed, the shell returns a non-zero status and the check fails as well.
  const std::string command =
      "promtool check metrics < " + (dir.path() / "scrape.txt").string() + " > " + out + " 2>&1";
  const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe)
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << "promtool check metrics: " << said;
}

// Sends six API requests and expects them split by route: three lists, one lookup by id and two
// that match no route, "/api/v1/nothing" and "/metrics". The statement counts have to agree with
// the first two groups.
TEST_F(OperatorsTest, ScrapeAfterTrafficCountsWhatWasServedAndPassesPromtool) {
  StartWithOperators();
  for (int i = 0; i < 3; ++i) {
    auto listed = Call("GET", "/api/v1/todos");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->status, 200);
  }
  // The status is not fixed here. It goes into the label of the series looked up below, so that
  // check holds for whichever status the API gives a missing item.
  auto missing = Call("GET", "/api/v1/todos/999");
  ASSERT_TRUE(missing.has_value());
  auto unmatched = Call("GET", "/api/v1/nothing");
  ASSERT_TRUE(unmatched.has_value());
  EXPECT_EQ(unmatched->status, 404);
  // The operators' paths are not the API's: it answers them as before.
  auto on_api = Call("GET", "/metrics");
  ASSERT_TRUE(on_api.has_value());
  EXPECT_EQ(on_api->status, 404);
  EXPECT_EQ(on_api->body, "404 page not found");

  // A request is counted once its answer is written, which the client may see a moment before
  // the server's coroutine goes on: scraped until the last one shows and its connection is gone.
  const std::string unmatched_series =
      R"(tarnwick_http_requests_total{route="unmatched",method="GET",status="404"})";
  Result<HttpResponse> scraped = Fail("not scraped");
  for (auto give_up = Clock::now() + 5s; Clock::now() < give_up;) {
    scraped = Operators("GET", "/metrics");
    ASSERT_TRUE(scraped.has_value());
    // If this is not reached in 5 s, the loop ends with the last scrape and the expectations below
    // show what is off.
    if (Sample(scraped->body, unmatched_series) == 2 &&
        Sample(scraped->body, "tarnwick_http_open_connections") == 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scraped->body;
  // Left without its closing brace, so that the lookups below can add a status or an `le` label or
  // close it as it is.
  const std::string list = R"(route="/api/v1/todos",method="GET")";
  EXPECT_EQ(Sample(text, "tarnwick_http_requests_total{" + list + R"(,status="200"})"), 3) << text;
  EXPECT_EQ(Sample(text, "tarnwick_http_request_duration_seconds_count{" + list + "}"), 3);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count above.
  EXPECT_EQ(
      Sample(text, "tarnwick_http_request_duration_seconds_bucket{" + list + R"(,le="+Inf"})"), 3);
  EXPECT_EQ(
      Sample(text,
             R"(tarnwick_http_requests_total{route="/api/v1/todos/:id",method="GET",status=")" +
                 std::to_string(missing->status) + "\"}"),
      1);
  EXPECT_EQ(Sample(text, unmatched_series), 2);
  EXPECT_EQ(
      Sample(text, R"(tarnwick_db_statements_total{statement="select_mst_todos",outcome="ok"})"),
      3);
  // The lookup of item 999 counts as "ok": a statement that finds no row has not failed.
  EXPECT_EQ(
      Sample(text,
             R"(tarnwick_db_statements_total{statement="select_mst_todos_by_id",outcome="ok"})"),
      1);
  EXPECT_GE(Sample(text, R"(tarnwick_db_connections{state="idle"})").value_or(0), 1);
  // Sample() gives nullopt for a series that is absent, and nullopt does not equal 0. These checks
  // therefore also require that the series is exported while its value is still zero.
  EXPECT_EQ(Sample(text, "tarnwick_db_waiting_statements"), 0);
  EXPECT_EQ(Sample(text, "tarnwick_http_open_connections"), 0);
  EXPECT_EQ(Sample(text, R"(tarnwick_http_connections_closed_by_limit_total{limit="idle"})"), 0);
  EXPECT_EQ(Sample(text, "tarnwick_hash_refused_total"), 0);
  EXPECT_EQ(Sample(text, "tarnwick_hash_queue_depth"), 0);
  EXPECT_EQ(Sample(text, R"(tarnwick_build_info{version="0.1.0"})"), 1);
  for (std::string_view name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds"}) {
    // Here an absent series is turned into 0, which fails the comparison.
    EXPECT_GT(Sample(text, std::string(name)).value_or(0), 0) << name;
  }
  ExpectPromtoolAccepts(text);

  // Requests to the operators' port write no request log line; the API's did, its "/metrics"
  // among them.
  for (std::string_view target : {"/healthz", "/readyz", "/metrics"}) {
    auto answer = Operators("GET", target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << target;
  }
  // Waits for the line that must come, then a little longer, so that lines which must not come
  // have time to show before the log is read.
  EXPECT_TRUE(server().WaitForStdout("\"/metrics\"", 2s));
  std::this_thread::sleep_for(200ms);
  const std::string log = server().Stdout();
  EXPECT_EQ(log.find("\"/healthz\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"/readyz\""), std::string::npos) << log;
  // First and last occurrence are the same, so the target was logged once: for the API request and
  // not for the scrapes.
  EXPECT_EQ(log.find("\"/metrics\""), log.rfind("\"/metrics\"")) << log;
}

TEST_F(OperatorsTest, ConnectionsClosedByATimeLimitAreCountedByLimit) {
  // Each of the three connections below is left waiting at a different stage, so each should run
  // into a different limit. The clients live to the end of the test, which leaves the closing to
  // the server.
  StartWithOperators({{"TARNWICK_HEADER_TIMEOUT", "0.3"},
                      {"TARNWICK_BODY_TIMEOUT", "0.3"},
                      {"TARNWICK_IDLE_TIMEOUT", "0.3"}});
  const std::uint16_t api = static_cast<std::uint16_t>(port());
  auto unfinished_head = test_http::HttpClient::Connect(api);
  auto unfinished_body = test_http::HttpClient::Connect(api);
  auto idle = test_http::HttpClient::Connect(api);
  ASSERT_TRUE(unfinished_head && unfinished_body && idle);
  // The blank line that ends the headers is left out, so the server goes on waiting for the head.
  ASSERT_TRUE(unfinished_head->Send("GET /api/v1/todos HTTP/1.1\r\nHost: x\r\n"));
  // The head is complete and promises 10 bytes, but 3 are sent, so the server waits for the other
  // 7 of the body.
  ASSERT_TRUE(unfinished_body->Send(
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a"));
  // A whole request with its answer: afterwards the connection is open with nothing under way,
  // which is what the idle limit covers.
  ASSERT_TRUE(idle->Request("GET", "/api/v1/nothing").has_value());

  std::optional<std::string> text;
  // Ends inside the quotes of the label value, so adding header"} completes the series name.
  const std::string prefix = R"(tarnwick_http_connections_closed_by_limit_total{limit=")";
  for (auto give_up = Clock::now() + 5s; Clock::now() < give_up;) {
    auto scraped = Operators("GET", "/metrics");
    ASSERT_TRUE(scraped.has_value());
    text = scraped->body;
    if (Sample(*text, prefix + "header\"}") == 1 && Sample(*text, prefix + "body\"}") == 1 &&
        Sample(*text, prefix + "idle\"}") == 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Sample(*text, prefix + "header\"}"), 1) << *text;
  EXPECT_EQ(Sample(*text, prefix + "body\"}"), 1);
  EXPECT_EQ(Sample(*text, prefix + "idle\"}"), 1);
  // No connection here was stuck on writing, yet the series must be present with the value 0.
  EXPECT_EQ(Sample(*text, prefix + "write\"}"), 0);
}

TEST_F(OperatorsTest, OtherPathsAndMethodsAreRefused) {
  StartWithOperators();
  // An unknown path gives 404, and "/metrics/" with its trailing slash is one. A known path with
  // the wrong method gives 405. HEAD is accepted like GET, and a query string does not change the
  // route.
  const struct {
    std::string_view method, target;
    int status;
  } cases[] = {
      {"GET", "/api/v1/todos", 404}, {"GET", "/metrics/", 404}, {"POST", "/metrics", 405},
      {"DELETE", "/readyz", 405},    {"HEAD", "/healthz", 200}, {"GET", "/healthz?verbose=1", 200},
  };
  for (const auto& c : cases) {
    auto answer = Operators(c.method, c.target);
    ASSERT_TRUE(answer.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.target;
  }
}

TEST_F(OperatorsTest, TheApiDocumentAndItsRenderedPageAreServed) {
  test::ScopedTempDir docs;
  const std::string page =
      "<!doctype html><title>API</title><script>document.title += '!'</script>";
  // Written before the service starts, because the page is read at the start.
  docs.WriteFile("index.html", page);
  StartWithOperators({{"TARNWICK_DOCS_DIR", docs.path().string()}});
  // Changed after the start: the page was read then, and is served as it was.
  docs.WriteFile("index.html", "changed");

  // The document is compared byte for byte with the file it comes from, hence the binary mode.
  std::ifstream in(TARNWICK_OPENAPI_FILE, std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(document.empty());
  auto yaml = Operators("GET", "/openapi.yaml");
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(yaml->status, 200);
  EXPECT_EQ(yaml->Header("Content-Type"), "application/yaml");
  EXPECT_EQ(yaml->body, document);

  auto rendered = Operators("GET", "/docs");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->status, 200);
  EXPECT_EQ(rendered->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rendered->Header("X-Content-Type-Options"), "nosniff");
  const std::string policy(rendered->Header("Content-Security-Policy"));
  // The page holds an inline script, which a browser runs under this policy because of
  // 'unsafe-inline'.
  for (std::string_view part : {"default-src 'self'", "script-src 'self' 'unsafe-inline'",
                                "worker-src 'self' blob:", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  // No "http" anywhere in the policy means that it names no outside origin by its URL.
  EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
  EXPECT_EQ(rendered->body, page);

  // The page answers at "/docs" alone: neither a trailing slash nor the name of the file behind it
  // is a route.
  const struct {
    std::string_view method, target;
    int status;
  } others[] = {
      {"HEAD", "/docs", 200}, {"HEAD", "/openapi.yaml", 200},   {"POST", "/docs", 405},
      {"GET", "/docs/", 404}, {"GET", "/docs/index.html", 404}, {"GET", "/openapi.json", 404},
  };
  for (const auto& c : others) {
    auto answer = Operators(c.method, c.target);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.target;
  }
  // The API's own port knows neither.
  for (std::string_view target : {"/docs", "/openapi.yaml"}) {
    auto on_api = Call("GET", target);
    ASSERT_TRUE(on_api.has_value());
    EXPECT_EQ(on_api->status, 404) << target;
    EXPECT_EQ(on_api->body, "404 page not found");
  }
}

TEST_F(OperatorsTest, ThePageThatIsNotInstalledIsSaidToBeMissing) {
  test::ScopedTempDir empty;
  // A missing page does not keep the service from starting; it shows as a 404 with the path that
  // was looked for, and the API document is still served.
  StartWithOperators({{"TARNWICK_DOCS_DIR", empty.path().string()}});
  auto rendered = Operators("GET", "/docs");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->status, 404);
  EXPECT_EQ(rendered->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rendered->body, "the API's rendered page is not installed: no " +
                                empty.path().string() + "/index.html\n");
  auto yaml = Operators("GET", "/openapi.yaml");
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(yaml->status, 200);
}

TEST_F(OperatorsTest, ReadinessFollowsTheDatabase) {
  StartWithOperators();
  auto ready = Operators("GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << ready->body;

  cluster().Stop();
  const auto start = Clock::now();
  auto down = Operators("GET", "/readyz");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 503);
  EXPECT_TRUE(down->body.starts_with("database: ")) << down->body;
  EXPECT_LT(Clock::now() - start, 3s);  // bounded by the probe's limit, not the pool's time-out
  // Liveness does not depend on the database: the process is still running, though it is not
  // ready.
  auto alive = Operators("GET", "/healthz");
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->status, 200);

  cluster().Start();
  std::optional<int> status;
  // The same service process has to find the database again without a restart. A request that
  // fails leaves `status` empty, which differs from 200, so the loop tries again until its 10 s
  // are over.
  for (auto give_up = Clock::now() + 10s; status != 200 && Clock::now() < give_up;) {
    auto again = Operators("GET", "/readyz");
    status = again ? std::optional(again->status) : std::nullopt;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

// A database that accepts the connection and never answers: the probe gives up at its own limit.
TEST_F(OperatorsTest, ReadinessGivesUpOnASilentDatabase) {
  StallProxy proxy(std::stoi(db().settings().port));
  // The service reaches the database through the proxy, and the 200 below shows that this path
  // works before it is silenced.
  StartWithOperators({}, proxy.port());
  auto ready = Operators("GET", "/readyz");
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->status, 200) << ready->body;

  // `true` also freezes the connections that are already forwarded. Otherwise the probe could get
  // its answer over one that the service opened earlier.
  proxy.Silence(true);
  const auto start = Clock::now();
  auto silent = Operators("GET", "/readyz");
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->status, 503);
  EXPECT_EQ(silent->body, "database: no answer within the limit\n");
  // The probe's limit is set to 0.5 s in StartWithOperators(); 3 s leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(OperatorsTest, NotReadyFromTheStartOfAGracefulStop) {
  // An idle client keeps the stop going for the idle grace; readiness must already say no.
  StartWithOperators({{"TARNWICK_SHUTDOWN_IDLE_GRACE", "3"}});
  auto idle = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
  ASSERT_TRUE(idle.has_value());
  // The answered request shows that the connection is being served; from then on it is kept open
  // and idle.
  auto first = idle->Request("GET", "/api/v1/nothing");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(Operators("GET", "/readyz")->status, 200);

  ASSERT_EQ(::kill(server().pid(), SIGTERM), 0);
  std::optional<HttpResponse> during;
  // The 2 s are shorter than the 3 s of idle grace, so the 503 has to come while the idle client
  // is still holding up the stop.
  for (auto give_up = Clock::now() + 2s; Clock::now() < give_up;) {
    auto answer = Operators("GET", "/readyz");
    if (answer && answer->status == 503) {
      during = std::move(*answer);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(during.has_value()) << server().Stderr();
  EXPECT_EQ(during->body, "stopping\n");
  // Liveness stays good during the stop, while readiness is already refused.
  auto alive = Operators("GET", "/healthz");
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->status, 200);
  // The process must end by SIGTERM itself, not through an ordinary exit code. The 10 s cover the
  // 3 s of grace.
  EXPECT_EQ(server().WaitForExit(10s).signal, std::optional<int>(SIGTERM));
}

}  // namespace
}  // namespace tarnwick::fault
