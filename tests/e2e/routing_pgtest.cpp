// What the router answers before any endpoint runs, with all routes registered.
#include <string>

#include "service_fixture.h"

namespace tarnwick::e2e {
namespace {

class RoutingTest : public ServiceTest {};

// The requests carry no token, so a redirect where a guarded route would answer 401 shows that the
// slash is handled first.
TEST_F(RoutingTest, TrailingSlashesRedirectBeforeAccessControl) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  // GET is answered with 301; the other methods get 307, which obliges the client to repeat the
  // same method and body. The query string is carried over to the new location.
  const Case cases[] = {
      {"GET", "/api/v1/todos/", 301, "/api/v1/todos"},
      {"GET", "/api/v1/todos/?page=2", 301, "/api/v1/todos?page=2"},
      {"GET", "/api/v1/users/7/", 301, "/api/v1/users/7"},
      {"GET", "/api/v1/users/", 301, "/api/v1/users"},
      {"POST", "/api/v1/login/", 307, "/api/v1/login"},
      {"POST", "/api/v1/register/", 307, "/api/v1/register"},
      {"PUT", "/api/v1/todos/3/", 307, "/api/v1/todos/3"},
      {"DELETE", "/api/v1/todos/3/", 307, "/api/v1/todos/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse response = Call(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Location"), c.location);
  }
}

TEST_F(RoutingTest, UnmatchedRequestsArePlainTextNotFound) {
  struct Case {
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/todos"},
      {"DELETE", "/api/v1/todos/"},
      {"POST", "/api/v1/todos/3"},
      {"GET", "/api/v1/login"},
      {"PATCH", "/api/v1/todos/3"},
      {"GET", "/api/v1/Todos"},
      {"GET", "/api/v1"},
      {"OPTIONS", "/api/v1/todos"},
      // Without a web root, no path outside the API is a file either.
      {"GET", "/"},
      {"GET", "/index.html"},
      {"GET", "/assets/app-3f9a1c2b.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse response = Call(c.method, c.target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain");
    EXPECT_EQ(response.body, "404 page not found");
  }
  auto head = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
  ASSERT_TRUE(head);
  auto response = head->RoundTrip(test_http::BuildRequest("HEAD", "/api/v1/todos"), true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

// Without a list of origins, a browser's preflight and its requests get today's answers.
TEST_F(RoutingTest, OriginsAreNotAnsweredWithoutAList) {
  const HeaderList origin{{"Origin", "http://localhost:5173"}};
  HeaderList preflight = origin;
  preflight.emplace_back("Access-Control-Request-Method", "POST");
  HttpResponse options = CallWithHeaders("OPTIONS", "/api/v1/todos", preflight);
  EXPECT_EQ(options.status, 404);
  EXPECT_EQ(options.body, "404 page not found");
  for (const HttpResponse& response : {options, CallWithHeaders("GET", "/api/v1/todos", origin),
                                       CallWithHeaders("GET", "/api/v1/todos/", origin)}) {
    for (const auto& [name, value] : response.headers) {
      EXPECT_FALSE(name.starts_with("Access-Control-")) << name;
      EXPECT_NE(name, "Vary");
    }
  }
}

TEST_F(RoutingTest, RequestLogShowsOneLinePerRoutedRequest) {
  (void)Call("GET", "/api/v1/nothing-here?x=1");
  (void)Call("GET", "/api/v1/users/");  // redirected: not logged
  (void)WaitForServerStdout("\"/api/v1/nothing-here?x=1\"");
  // Taken after the wait because the log comes from another process and may lag behind the
  // response.
  std::string log = ServerStdout();
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/api/v1/nothing-here?x=1\""), std::string::npos) << log;
  // The closing quote is part of the search, so longer targets under /api/v1/users/ would not
  // match.
  EXPECT_EQ(log.find("\"/api/v1/users/\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick::e2e
