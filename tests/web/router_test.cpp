/*
 * Exercises route lookup and the path helpers around it without a server. Patterns are registered
 * with Add, after which Find sorts a method and a path into found, redirect or not found. Every
 * route shares one empty handler, since only the match is examined and no chain runs. Decoding and
 * redirect building are tested apart from lookup: Find expects a path that is already decoded and
 * reports only which way the final slash is wrong, while BuildRedirect turns a corrected path into
 * an address.
 */
#include "web/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::web {
namespace {

using Kind = RouteMatch::Kind;

Task<void> Nothing(Context&) { co_return; }

// The service's own route table.
Router ServiceRoutes() {
  Router router;
  const std::pair<std::string_view, std::string_view> routes[] = {
      {"GET", "/api/v1/todos"},     {"GET", "/api/v1/todos/:id"},    {"POST", "/api/v1/todos"},
      {"PUT", "/api/v1/todos/:id"}, {"DELETE", "/api/v1/todos/:id"}, {"POST", "/api/v1/users"},
      {"GET", "/api/v1/users"},     {"GET", "/api/v1/users/:id"},    {"POST", "/api/v1/login"},
      {"POST", "/api/v1/register"},
  };
  for (const auto& [method, pattern] : routes) {
    std::string error;
    // Add returns null when it refuses a pattern and leaves the reason in error. The check is
    // EXPECT because ASSERT can be used only in functions that return void.
    EXPECT_NE(router.Add(method, pattern, {Nothing}, error), nullptr) << error;
  }
  return router;
}

TEST(RouterTest, FindsByMethodAndDecodedPath) {
  Router router = ServiceRoutes();
  const struct {
    std::string_view method;
    std::string_view path;
    Kind kind;
    std::string_view pattern;  // when found
    std::string_view id;       // the ":id" value when found
    // Each redirect in this table removes a slash; the opposite direction is covered by the next
    // test.
    bool strip_slash = true;   // when redirected
  } cases[] = {
      {"GET", "/api/v1/todos", Kind::kFound, "/api/v1/todos", ""},
      {"GET", "/api/v1/todos/42", Kind::kFound, "/api/v1/todos/:id", "42"},
      {"GET", "/api/v1/todos/a b?c", Kind::kFound, "/api/v1/todos/:id", "a b?c"},
      {"DELETE", "/api/v1/todos/3", Kind::kFound, "/api/v1/todos/:id", "3"},
      {"POST", "/api/v1/register", Kind::kFound, "/api/v1/register", ""},
      {"GET", "/api/v1/todos/", Kind::kRedirect, "", ""},
      {"GET", "/api/v1/users/7/", Kind::kRedirect, "", ""},
      {"POST", "/api/v1/login/", Kind::kRedirect, "", ""},
      {"PUT", "/api/v1/todos/3/", Kind::kRedirect, "", ""},
      {"DELETE", "/api/v1/todos/3/", Kind::kRedirect, "", ""},
      // Only the method's own routes are searched, and nothing is corrected but one final "/".
      {"PUT", "/api/v1/todos", Kind::kNotFound, "", ""},
      {"DELETE", "/api/v1/todos/", Kind::kNotFound, "", ""},
      {"POST", "/api/v1/todos/3", Kind::kNotFound, "", ""},
      {"GET", "/api/v1/login", Kind::kNotFound, "", ""},
      {"PATCH", "/api/v1/todos/3", Kind::kNotFound, "", ""},
      {"HEAD", "/api/v1/todos", Kind::kNotFound, "", ""},
      {"get", "/api/v1/todos", Kind::kNotFound, "", ""},
      {"GET", "/api/v1/Todos", Kind::kNotFound, "", ""},
      {"GET", "/api/v1", Kind::kNotFound, "", ""},
      {"GET", "/api/v1//todos", Kind::kNotFound, "", ""},
      {"GET", "/api/v1/todos//", Kind::kNotFound, "", ""},
      {"GET", "/api/v1/./todos", Kind::kNotFound, "", ""},
      {"GET", "/api/v1/todos/3/x", Kind::kNotFound, "", ""},
      {"GET", "/", Kind::kNotFound, "", ""},
      {"GET", "", Kind::kNotFound, "", ""},
      {"OPTIONS", "*", Kind::kNotFound, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    std::vector<std::pair<std::string_view, std::string>> params;
    RouteMatch match = router.Find(c.method, c.path, &params);
    EXPECT_EQ(match.kind, c.kind);
    if (c.kind == Kind::kFound) {
      // Stops the test here on a null route, before the next line would dereference it.
      ASSERT_NE(match.route, nullptr);
      EXPECT_EQ(match.route->pattern, c.pattern);
      // Stays empty when the route has no parameter, which matches the empty id in the table.
      std::string id;
      for (const auto& [name, value] : params) {
        if (name == "id") id = value;
      }
      EXPECT_EQ(id, c.id);
    }
    if (c.kind == Kind::kRedirect) {
      EXPECT_EQ(match.strip_slash, c.strip_slash);
    }
  }
}

TEST(RouterTest, LiteralSegmentsOutrankParametersAndSlashIsAddedWhenARouteHasOne) {
  Router router;
  std::string error;
  // The parameter route is registered before the literal one, so the literal cannot win merely by
  // coming first.
  ASSERT_NE(router.Add("GET", "/files/:id", {Nothing}, error), nullptr);
  ASSERT_NE(router.Add("GET", "/files/new", {Nothing}, error), nullptr);
  ASSERT_NE(router.Add("GET", "/dir/", {Nothing}, error), nullptr);

  // The parameter list may be null when the caller needs only the route.
  RouteMatch literal = router.Find("GET", "/files/new", nullptr);
  ASSERT_EQ(literal.kind, Kind::kFound);
  EXPECT_EQ(literal.route->pattern, "/files/new");
  RouteMatch param = router.Find("GET", "/files/old", nullptr);
  ASSERT_EQ(param.kind, Kind::kFound);
  EXPECT_EQ(param.route->pattern, "/files/:id");

  RouteMatch add_slash = router.Find("GET", "/dir", nullptr);
  EXPECT_EQ(add_slash.kind, Kind::kRedirect);
  // False means that the slash is to be added: "/dir" has no route, but "/dir/" has.
  EXPECT_FALSE(add_slash.strip_slash);
}

TEST(RouterTest, RefusesBadPatterns) {
  Router router;
  std::string error;
  ASSERT_NE(router.Add("GET", "/todos/:id", {Nothing}, error), nullptr);
  const struct {
    std::string_view pattern;
    std::string_view error;
  } cases[] = {
      {"/todos/:key", "handlers are already registered for path '/todos/:key'"},
      {"todos", "path must begin with '/' in path 'todos'"},
      {"/a/:/b", "wildcards must be named with a non-empty name in path '/a/:/b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The same error string serves all cases, so each refusal must replace the previous message.
    EXPECT_EQ(router.Add("GET", c.pattern, {Nothing}, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Another method may take the same pattern.
  EXPECT_NE(router.Add("PUT", "/todos/:id", {Nothing}, error), nullptr);
}

// An escape needs two hex digits, in either case: %41 and %6a give "A" and "j", while "/%4" ends
// too early and in "/%%41" the second "%" is no digit. A "+" is left alone, and %2F becomes a
// plain "/".
TEST(RouterTest, DecodesPercentEncoding) {
  const struct {
    std::string_view raw;
    bool ok;
    std::string_view decoded;
  } cases[] = {
      {"/api/v1/todos", true, "/api/v1/todos"},
      {"/a%20b", true, "/a b"},
      {"/%41%6a", true, "/Aj"},
      {"/a+b", true, "/a+b"},
      {"/a%2Fb", true, "/a/b"},
      {"/%e6%97%a5", true, "/\xe6\x97\xa5"},
      {"/%zz", false, ""},
      {"/%4", false, ""},
      {"/%", false, ""},
      {"/%%41", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string decoded;
    EXPECT_EQ(DecodePath(c.raw, decoded), c.ok);
    // On failure only the return value is checked; what the output string then holds is not part
    // of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(decoded, c.decoded);
    }
  }
}

TEST(RouterTest, RedirectLocations) {
  const struct {
    std::string_view corrected;
    // Appended after "?" exactly as given, so "x=%41" is neither decoded nor escaped again.
    std::string_view query;
    // Cleaned as a path first, then stripped of characters outside a small set, then joined with a
    // single slash. "/a/../b//c/." becomes "/b/c", and "/x y<script>_z" loses its space, angle
    // brackets and underscore to become "/xyscriptz".
    std::string_view prefix;  // X-Forwarded-Prefix
    // The prefixed path before escaping and without the query; location is the escaped form, so "a
    // b" here is "a%20b" there. A "?" or "#" in the path has to be escaped, or it would start a
    // query or a fragment.
    std::string_view path;
    std::string_view location;
  } cases[] = {
      {"/api/v1/todos", "", "", "/api/v1/todos", "/api/v1/todos"},
      {"/api/v1/todos", "page=2&x=%41", "", "/api/v1/todos", "/api/v1/todos?page=2&x=%41"},
      {"/api/v1/todos/a b", "", "", "/api/v1/todos/a b", "/api/v1/todos/a%20b"},
      {"/t/\xc3\xa4!()*'?#", "", "", "/t/\xc3\xa4!()*'?#", "/t/%C3%A4%21%28%29%2A%27%3F%23"},
      {"/t/$&+,:;=@-_.~", "", "", "/t/$&+,:;=@-_.~", "/t/$&+,:;=@-_.~"},
      {"/api/v1/todos", "q=1", "/proxy", "/proxy/api/v1/todos", "/proxy/api/v1/todos?q=1"},
      {"/api/v1/todos", "", "/proxy/", "/proxy/api/v1/todos", "/proxy/api/v1/todos"},
      {"/api/v1/todos", "", "proxy", "proxy/api/v1/todos", "proxy/api/v1/todos"},
      {"/api/v1/todos", "", "/a/../b//c/.", "/b/c/api/v1/todos", "/b/c/api/v1/todos"},
      {"/api/v1/todos", "", "/x y<script>_z", "/xyscriptz/api/v1/todos", "/xyscriptz/api/v1/todos"},
      {"/api/v1/todos", "", "/", "/api/v1/todos", "/api/v1/todos"},
      // Empty, or cleaning to ".", means no prefix.
      {"/api/v1/todos", "", ".", "/api/v1/todos", "/api/v1/todos"},
      {"/api/v1/todos", "", "./a/..", "/api/v1/todos", "/api/v1/todos"},
      // ".." survives cleaning but not the character filter.
      {"/api/v1/todos", "", "..", "/api/v1/todos", "/api/v1/todos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.corrected) + " prefix " + std::string(c.prefix));
    RedirectTarget target = BuildRedirect(c.corrected, c.query, c.prefix);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.location, c.location);
  }
}

}  // namespace
}  // namespace tarnwick::web
