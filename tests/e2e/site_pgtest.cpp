// The web root and the allowed origins through the real binary: its wiring, its request log and
// metrics for what it serves besides the routes, and a start refused for a root it cannot read.
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

class SiteTest : public FaultTest {
 protected:
  void StartWith(std::map<std::string, std::string> environment) {
    auto metrics = test::FreePort();
    ASSERT_TRUE(metrics.has_value());
    metrics_port_ = *metrics;
    environment["TARNWICK_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    StartService({.environment = environment});
    ASSERT_TRUE(server().WaitForPort(metrics_port_, 5s)) << server().Stderr();
  }

  Result<HttpResponse> Send(std::string_view method, std::string_view target,
                            const HeaderList& headers = {}, int port = 0) const {
    auto client =
        test_http::HttpClient::Connect(static_cast<std::uint16_t>(port > 0 ? port : this->port()));
    if (!client) return std::unexpected(client.error());
    return client->Request(method, target, headers);
  }

  int metrics_port_ = 0;
};

TEST_F(SiteTest, TheBinaryServesTheWebRootAndAnswersAllowedOrigins) {
  test::ScopedTempDir root;
  std::filesystem::create_directories(root.path() / "assets");
  root.WriteFile("index.html", "<!doctype html><title>Tarnwick</title>");
  root.WriteFile("assets/app-3f9a1c2b.js", "console.log(1)");
  StartWith({{"TARNWICK_WEB_ROOT", root.path().string()},
             {"TARNWICK_CORS_ORIGINS", "http://localhost:5173"},
             {"TARNWICK_CORS_MAX_AGE", "120"}});

  auto index = Send("GET", "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>Tarnwick</title>");
  EXPECT_EQ(index->Header("Cache-Control"), "no-cache");
  auto asset = Send("HEAD", "/assets/app-3f9a1c2b.js");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->Header("Content-Length"), "14");
  EXPECT_EQ(asset->Header("Cache-Control"), "public, max-age=31536000, immutable");
  auto missing = Send("GET", "/nothing.js");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");

  const HeaderList allowed{{"Origin", "http://localhost:5173"}};
  HeaderList preflight = allowed;
  preflight.emplace_back("Access-Control-Request-Method", "DELETE");
  auto options = Send("OPTIONS", "/api/v1/todos/1", preflight);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->Header("Access-Control-Allow-Methods"), "GET, PUT, DELETE");
  EXPECT_EQ(options->Header("Access-Control-Max-Age"), "120");
  // A guarded route refuses a request without a token, and the page may read why.
  auto refused = Send("GET", "/api/v1/todos", allowed);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  auto other = Send("GET", "/api/v1/todos", {{"Origin", "http://localhost:5174"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 401);
  EXPECT_FALSE(other->HasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(other->HasHeader("Vary"));

  // Logged and counted like any request, the files under a route pattern of their own.
  ASSERT_TRUE(server().WaitForStdout("\"/nothing.js\"", 5s)) << server().Stdout();
  const std::string log = server().Stdout();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\| 200 \|[^\n]*\| GET +"/"\n)"))) << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\| 204 \|[^\n]*\| OPTIONS +"/api/v1/todos/1"\n)")))
      << log;
  const std::string wanted[] = {
      R"(tarnwick_http_requests_total{route="static",method="GET",status="200"} 1)",
      R"(tarnwick_http_requests_total{route="static",method="HEAD",status="200"} 1)",
      R"(tarnwick_http_requests_total{route="/api/v1/todos/:id",method="OPTIONS",status="204"} 1)",
      R"(tarnwick_http_requests_total{route="unmatched",method="GET",status="404"} 1)",
  };
  std::string scraped;
  for (auto give_up = Clock::now() + 5s; Clock::now() < give_up;) {
    auto answer = Send("GET", "/metrics", {}, metrics_port_);
    ASSERT_TRUE(answer.has_value());
    scraped = answer->body;
    if (scraped.find(wanted[3]) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const std::string& series : wanted) {
    EXPECT_NE(scraped.find(series), std::string::npos) << series << "\n" << scraped;
  }
}

TEST_F(SiteTest, AWebRootThatCannotBeReadStopsTheStart) {
  test::ScopedTempDir root;
  root.WriteFile("app.js", std::string(2000, 'x'));
  const std::string dir = root.path().string();
  const struct {
    std::map<std::string, std::string> environment;
    std::string line;
  } cases[] = {
      {{{"TARNWICK_WEB_ROOT", dir + "/missing"}},
       "TARNWICK_WEB_ROOT: " + dir + "/missing: No such file or directory"},
      {{{"TARNWICK_WEB_ROOT", dir + "/app.js"}},
       "TARNWICK_WEB_ROOT: " + dir + "/app.js: not a directory"},
      {{{"TARNWICK_WEB_ROOT", dir}, {"TARNWICK_WEB_ROOT_MAX_BYTES", "1999"}},
       "TARNWICK_WEB_ROOT: " + dir + ": its files hold more than 1999 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THROW(StartService({.environment = c.environment}), std::runtime_error);
    test::ExitStatus status = server().WaitForExit(20s);
    EXPECT_EQ(status.code, 1);
    const std::regex line(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
        std::regex_replace(c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_match(server().Stderr(), line)) << server().Stderr();
  }
}

}  // namespace
}  // namespace tarnwick::fault
