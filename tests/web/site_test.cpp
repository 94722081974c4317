// What the server answers besides its routes: the files of a web root and the CORS lines for
// browsers on other origins, driven through the whole connection code over memory.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/setting.h"
#include "support/http/http_client.h"
#include "support/process/process.h"
#include "web/cors.h"
#include "web/engine.h"
#include "web/serve_bytes.h"
#include "web/static_files.h"

namespace tarnwick::web {
namespace {

namespace fs = std::filesystem;
using test_http::BuildRequest;
using test_http::HeaderList;

// Compared with the raw answer byte for byte once its Date line is gone, so one extra header, such
// as a CORS or policy line, fails the comparison. Content-Length 18 is the length of "404 page not
// found".
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n"
    "404 page not found";
// Matched as one string, so the order and spacing of the directives count as well as their values.
constexpr std::string_view kPolicy =
    "default-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// One answer of ServeBytes taken apart.
struct Answer {
  // Stays 0 when the raw text has no blank line ending its header, so a cut-off answer fails a
  // status check instead of being read further.
  int status = 0;
  HeaderList headers;
  std::string body;

  // Names are matched case by case as the server wrote them, and the first match wins. The
  // "<absent>" marker keeps a missing header apart from one with an empty value.
  [[nodiscard]] std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "<absent>";
  }
};

// Takes one answer apart. Whatever follows the first blank line becomes the body, so text holding
// several answers in a row would put the later ones there; tests that send several requests
// compare the raw text instead.
Answer Parse(const std::string& raw) {
  Answer answer;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status: "HTTP/1.1 204
  // No Content" gives 204.
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    // The last header's line end is also the first half of the blank line, so next equals end
    // there, line becomes end + 2 and the loop stops. An answer without headers starts at end + 2
    // and never enters it.
    std::size_t next = raw.find("\r\n", line);
    std::string text = raw.substr(line, next - line);
    std::size_t colon = text.find(": ");
    answer.headers.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    line = next + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// The date changes from run to run and would spoil whole-answer comparisons. The replacement
// covers each match in the text, which matters when several answers come back in one string.
std::string WithoutDate(const std::string& raw) {
  static const std::regex kDate("Date: [^\r]*\r\n");
  return std::regex_replace(raw, kDate, "");
}

// Each test gets a fresh router, web root and policy. A Site only points at files_ and cors_, so
// it must not outlive the fixture.
class SiteTest : public ::testing::Test {
 protected:
  // The folders, files and links must exist before StaticFiles::Load runs at the end. A fatal
  // failure in here keeps GoogleTest from running the test body, which is why the tests may
  // dereference files_ and cors_ without a check.
  void SetUp() override {
    SetMode(Mode::kTest);
    // Two methods share one path so that a preflight has more than one to list: "GET, POST".
    for (std::string_view method : {"GET", "POST"}) {
      std::string error;
      ASSERT_NE(router_.Add(method, "/api/v1/todos", {[](Context& ctx) -> Task<void> {
                              ctx.String(200, "text/plain", "todos");
                              co_return;
                            }},
                            error),
                nullptr)
          << error;
    }
    std::string error;
    ASSERT_NE(router_.Add("GET", "/api/v1/todos/:id", {[](Context& ctx) -> Task<void> {
                            ctx.String(200, "text/plain", ctx.Param("id"));
                            co_return;
                          }},
                          error),
              nullptr);
    // Has no handler because no test here sends a DELETE to this path; the route exists so that a
    // preflight for it can name the method.
    ASSERT_NE(router_.Add("DELETE", "/api/v1/todos/:id", {}, error), nullptr);

    const fs::path root = root_.path();
    fs::create_directories(root / "assets");
    fs::create_directories(root / ".git");
    fs::create_directories(root / "api/v1");
    fs::create_directories(root / "docs");
    root_.WriteFile("index.html", "<!doctype html><title>t</title>");
    // Each body names its own file, so serving the wrong one shows up in the body comparison. The
    // two files under api/v1 lie below the API prefix: one shares its path with a route, the other
    // has no route and must still not be served.
    for (std::string_view name :
         {"assets/app-3f9a1c2b.js", "assets/app-3f9a1c2b.js.map", "assets/app-77aa.css",
          "assets/font-1.woff2", "logo.svg", "icon.png", "favicon.ico", "manifest.json",
          "robots.txt", "notes.bin", "docs/a b.txt", ".env", ".git/config", "api/v1/todos",
          "api/v1/secret"}) {
      root_.WriteFile(name, "body of " + std::string(name));
    }
    elsewhere_.WriteFile("secret.txt", "outside the root");
    // Three links with different outcomes: outside.txt leads to a file out of the root and is
    // refused, linked.txt stays inside and is served with the body of robots.txt, and linked-dir
    // is not entered.
    fs::create_symlink(elsewhere_.path() / "secret.txt", root / "outside.txt");
    fs::create_symlink(root / "robots.txt", root / "linked.txt");
    fs::create_directory_symlink(elsewhere_.path(), root / "linked-dir");

    // The limit of 1 MiB is far above what these small files hold, so size plays no part in the
    // fixture's tests.
    auto files = StaticFiles::Load(root.string(), 1 << 20, kApiPrefix);
    ASSERT_TRUE(files.has_value()) << files.error().message;
    files_ = std::move(*files);
    // These two origins are the allowed ones throughout the fixture's tests, and 600 comes back as
    // Access-Control-Max-Age.
    auto cors = CorsPolicy::Parse("https://app.example.com, http://localhost:5173", 600);
    ASSERT_TRUE(cors.has_value()) << cors.error().message;
    cors_ = std::move(*cors);
  }

  // The input may hold several requests one after another; the result is then their answers in one
  // string. A Site with neither pointer set serves routes alone.
  std::string Serve(const Site& site, std::string_view input) {
    return WithoutDate(ServeBytes(router_, site, input));
  }
  // Leaves CORS unset, so the headers compared here hold no CORS lines.
  Answer Get(std::string_view target, std::string_view method = "GET") {
    return Parse(Serve(Site{.files = &*files_}, BuildRequest(method, target)));
  }

  static inline const std::vector<std::string> kApiPrefix{"/api/v1"};
  Router router_;
  test::ScopedTempDir root_;
  test::ScopedTempDir elsewhere_;
  // Empty until SetUp fills it, since loading can fail. It is declared after the temporary folders
  // and so is destroyed before they are.
  std::optional<StaticFiles> files_;
  std::optional<CorsPolicy> cors_;
};

TEST_F(SiteTest, FilesAreServedWithTheirTypeCachingAndPolicy) {
  // In the table below, files under assets/ may be kept for a year (365 * 24 * 3600 = 31536000
  // seconds) without asking again. The others, index.html among them, are no-cache, so a browser
  // must check with the server before reusing its copy.
  constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
  // Besides the types, the rows cover "/" standing for index.html, %20 decoded to a space, a link
  // inside the root and a query that does not affect the lookup.
  const struct {
    std::string target;
    std::string body;
    std::string content_type;
    std::string_view cache;
  } cases[] = {
      {"/", "<!doctype html><title>t</title>", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", "<!doctype html><title>t</title>", "text/html; charset=utf-8", "no-cache"},
      {"/assets/app-3f9a1c2b.js", "body of assets/app-3f9a1c2b.js",
       "text/javascript; charset=utf-8", kImmutable},
      {"/assets/app-3f9a1c2b.js.map", "body of assets/app-3f9a1c2b.js.map", "application/json",
       kImmutable},
      {"/assets/app-77aa.css", "body of assets/app-77aa.css", "text/css; charset=utf-8",
       kImmutable},
      {"/assets/font-1.woff2", "body of assets/font-1.woff2", "font/woff2", kImmutable},
      {"/logo.svg", "body of logo.svg", "image/svg+xml", "no-cache"},
      {"/icon.png", "body of icon.png", "image/png", "no-cache"},
      {"/favicon.ico", "body of favicon.ico", "image/x-icon", "no-cache"},
      {"/manifest.json", "body of manifest.json", "application/json", "no-cache"},
      {"/robots.txt", "body of robots.txt", "text/plain; charset=utf-8", "no-cache"},
      {"/notes.bin", "body of notes.bin", "application/octet-stream", "no-cache"},
      {"/docs/a%20b.txt", "body of docs/a b.txt", "text/plain; charset=utf-8", "no-cache"},
      {"/linked.txt", "body of robots.txt", "text/plain; charset=utf-8", "no-cache"},
      {"/robots.txt?v=2", "body of robots.txt", "text/plain; charset=utf-8", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = Get(c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.Header("Cache-Control"), c.cache);
    EXPECT_EQ(answer.Header("Content-Security-Policy"), kPolicy);
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.body.size()));

    // HEAD must repeat the headers of GET, including the length of the body it leaves out:
    // /robots.txt says Content-Length 18 both times, yet no bytes follow.
    Answer head = Get(c.target, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers, answer.headers);
  }
}

TEST_F(SiteTest, OnlyWhatTheTableHoldsIsServed) {
  const struct {
    std::string method;
    std::string target;
  } cases[] = {
      {"GET", "/.env"},                      // hidden files stay out
      {"GET", "/.git/config"},               // and so do hidden folders
      {"GET", "/outside.txt"},               // a link leading out of the root
      {"GET", "/linked-dir/secret.txt"},     // a linked folder is not entered
      {"GET", "/../secret.txt"},             // dot segments are never resolved
      {"GET", "/assets/../../secret.txt"},   //
      {"GET", "/%2e%2e/%2e%2e/etc/passwd"},  // nor once decoded
      {"GET", "/assets%2f..%2frobots.txt"},  //
      {"GET", "/robots.txt%00.html"},        //
      {"GET", "//robots.txt"},               // nor repeated slashes
      {"GET", "/ROBOTS.TXT"},                // names match byte for byte
      {"GET", "/robots.txt/"},               //
      {"GET", "/assets/"},                   // a folder is no file
      {"GET", "/docs"},                      //
      {"GET", "/missing.js"},                //
      {"GET", "/api/v1/secret"},             // the API's paths are never files
      {"GET", "/api/v1"},                    //
      {"POST", "/index.html"},               // other methods: what the router answers
      {"DELETE", "/"},                       //
      {"OPTIONS", "/robots.txt"},            //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Comparing the whole answer also shows that a refused path looks just like a missing one:
    // /.env, which exists on disk, gets the same bytes as /missing.js, without file headers.
    EXPECT_EQ(Serve(Site{.files = &*files_}, BuildRequest(c.method, c.target)), kNotFound);
  }
}

TEST_F(SiteTest, TheApiAnswersAsWithoutFiles) {
  const std::string requests =
      BuildRequest("GET", "/api/v1/todos") + BuildRequest("POST", "/api/v1/todos") +
      BuildRequest("GET", "/api/v1/todos/7") + BuildRequest("GET", "/api/v1/todos/") +
      BuildRequest("HEAD", "/api/v1/todos") + BuildRequest("GET", "/api/v1/nothing");
  const std::string without = Serve(Site{}, requests);
  EXPECT_EQ(Serve(Site{.files = &*files_}, requests), without);
  // With CORS on, the answers still match because these requests carry no Origin header.
  EXPECT_EQ(Serve(Site{.files = &*files_, .cors = &*cors_}, requests), without);
  EXPECT_NE(without.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5"),
            std::string::npos);
  // Without a web root every other path is the plain not-found answer.
  for (std::string_view target : {"/", "/index.html", "/assets/app-3f9a1c2b.js"}) {
    EXPECT_EQ(Serve(Site{}, BuildRequest("GET", target)), kNotFound) << target;
  }
}

TEST(StaticFilesLoad, RefusesWhatCannotBeServedWhole) {
  test::ScopedTempDir dir;
  dir.WriteFile("a.js", std::string(600, 'a'));
  dir.WriteFile("b.js", std::string(500, 'b'));
  const std::string root = dir.path().string();
  const std::vector<std::string> none;

  // The limit is inclusive: 600 + 500 bytes fit exactly into 1100, while 1099 in the first row
  // below is refused.
  auto fits = StaticFiles::Load(root, 1100, none);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->Count(), 2u);
  EXPECT_EQ(fits->Bytes(), 1100u);

  // The messages are compared whole and begin with the root as it was given. The 1 << 20 limit in
  // the last two rows rules out size as the cause of the refusal.
  const struct {
    std::string root;
    std::uint64_t max_bytes;
    std::string error;
  } cases[] = {
      {root, 1099, root + ": its files hold more than 1099 bytes"},
      {root + "/a.js", 1 << 20, root + "/a.js: not a directory"},
      {root + "/missing", 1 << 20, root + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto refused = StaticFiles::Load(c.root, c.max_bytes, none);
    ASSERT_FALSE(refused.has_value()) << c.root;
    EXPECT_EQ(refused.error().message, c.error);
  }
}

TEST_F(SiteTest, PreflightFromAnAllowedOriginNamesTheRoutesMethods) {
  const Site site{.cors = &*cors_};
  // Always asks for POST and the authorization header. The answer lists what the route and policy
  // allow and does not echo the request, so the expected lists below differ from what is asked
  // here.
  auto preflight = [&](std::string_view target, std::string_view origin) {
    return Serve(site, BuildRequest("OPTIONS", target,
                                    {{"Origin", std::string(origin)},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "authorization"}}));
  };
  EXPECT_EQ(preflight("/api/v1/todos", "https://app.example.com"),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: https://app.example.com\r\n"
            "Access-Control-Allow-Methods: GET, POST\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type, Idempotency-Key\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Vary: Origin\r\n\r\n");
  // Path 42 matches the :id route, whose methods are GET and DELETE; the POST asked for is not
  // among them, yet the status is still 204. The origin named is the one that asked, not the first
  // in the list.
  Answer by_id = Parse(preflight("/api/v1/todos/42", "http://localhost:5173"));
  EXPECT_EQ(by_id.status, 204);
  EXPECT_EQ(by_id.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(by_id.Header("Access-Control-Allow-Methods"), "GET, DELETE");

  // Refused origins, requests that are no preflight and paths without a route answer as today.
  for (std::string_view origin :
       {"https://evil.example", "https://app.example.com.evil.example", "null",
        "https://APP.example.com", "http://app.example.com", "https://app.example.com:8443"}) {
    // An origin has to match in full: a longer host, another case, another scheme or an added port
    // is enough to refuse it. The bare 404 also means that a refused origin gets no Vary line.
    EXPECT_EQ(preflight("/api/v1/todos", origin), kNotFound) << origin;
  }
  // From an allowed origin they are ordinary answers, which name it.
  Answer no_preflight = Parse(Serve(
      site, BuildRequest("OPTIONS", "/api/v1/todos", {{"Origin", "https://app.example.com"}})));
  // Here the origin is allowed but no route has the path, so there are no methods to list and the
  // request falls through to the ordinary 404.
  Answer unrouted = Parse(preflight("/api/v1/nothing", "https://app.example.com"));
  for (const Answer& answer : {no_preflight, unrouted}) {
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "https://app.example.com");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Methods"), "<absent>");
  }
}

TEST_F(SiteTest, AnswersToAnAllowedOriginNameIt) {
  const Site site{.files = &*files_, .cors = &*cors_};
  // Order matters, since the lines are pasted into a whole expected answer between Content-Type
  // and Content-Length. Expose-Headers belongs to ordinary answers; the preflight above has none.
  const std::string cors_lines =
      "Access-Control-Allow-Origin: https://app.example.com\r\nVary: Origin\r\n"
      "Access-Control-Expose-Headers: Retry-After, X-Request-ID\r\n";
  const HeaderList allowed{{"Origin", "https://app.example.com"}};
  EXPECT_EQ(Serve(site, BuildRequest("GET", "/api/v1/todos/7", allowed)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + cors_lines +
                "Content-Length: 1\r\n\r\n7");
  // The trailing slash leads to a redirect. Browsers check the CORS lines on the redirect itself
  // before following it, so without them the script's request would fail there.
  Answer redirect = Parse(Serve(site, BuildRequest("GET", "/api/v1/todos/", allowed)));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Access-Control-Allow-Origin"), "https://app.example.com");
  // PUT has no route on this path. The error must still name the origin, or a script on that page
  // could not read the status.
  Answer missing = Parse(Serve(site, BuildRequest("PUT", "/api/v1/todos", allowed)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Vary"), "Origin");

  // Another origin, or none, sees exactly what a server without the list answers.
  for (const HeaderList& headers : {HeaderList{{"Origin", "https://evil.example"}}, HeaderList{}}) {
    for (std::string_view target : {"/api/v1/todos/7", "/api/v1/todos/", "/api/v1/nothing"}) {
      std::string request = BuildRequest("GET", target, headers);
      // The raw bytes must agree for a found route, a redirect and a 404, so a refused or absent
      // origin may not add even a Vary line.
      EXPECT_EQ(Serve(site, request), Serve(Site{.files = &*files_}, request)) << target;
    }
  }
}

TEST(CorsPolicyParse, OriginsAreReadAsBrowsersWriteThem) {
  // Scheme and host are lowered, blanks around a piece and an empty last piece are dropped, and a
  // repeated origin is kept once. A port goes away only where it is the scheme's default: http
  // with 80 becomes bare, https with 80 keeps it. Browsers leave default ports out of Origin, and
  // the match is exact.
  const struct {
    std::string list;
    std::vector<std::string> origins;
  } good[] = {
      {"https://app.example.com", {"https://app.example.com"}},
      {" HTTPS://App.Example.COM:443 , http://localhost:80,",
       {"https://app.example.com", "http://localhost"}},
      {"http://127.0.0.1:5173,http://[::1]:5173", {"http://127.0.0.1:5173", "http://[::1]:5173"}},
      {"https://a.example:8443, https://a.example:8443", {"https://a.example:8443"}},
      {"https://a.example:80", {"https://a.example:80"}},
  };
  for (const auto& c : good) {
    auto policy = CorsPolicy::Parse(c.list, 600);
    ASSERT_TRUE(policy.has_value()) << c.list << ": " << policy.error().message;
    EXPECT_EQ(policy->Origins(), c.origins) << c.list;
  }
  // The error message is just the refused piece, so one bad entry fails the list even after a good
  // one. The port rows sit at the edges: empty, 0, 65536 (one above the largest port) and a
  // leading zero. The row with a line break matters because an allowed origin is written into a
  // response header.
  const struct {
    std::string list;
    std::string refused;
  } bad[] = {
      {"*", "*"},
      {"null", "null"},
      {"app.example.com", "app.example.com"},
      {"https://ok.example, ftp://files.example", "ftp://files.example"},
      {"https://app.example.com/", "https://app.example.com/"},
      {"https://app.example.com/path", "https://app.example.com/path"},
      {"https://", "https://"},
      {"https://app.example.com:", "https://app.example.com:"},
      {"https://app.example.com:0", "https://app.example.com:0"},
      {"https://app.example.com:65536", "https://app.example.com:65536"},
      {"https://app.example.com:08080", "https://app.example.com:08080"},
      {"https://user@app.example.com", "https://user@app.example.com"},
      {"https://[::1", "https://[::1"},
      {"https://[]", "https://[]"},
      {"https://app.example.com\r\nX-Evil: 1", "https://app.example.com\r\nX-Evil: 1"},
  };
  for (const auto& c : bad) {
    auto policy = CorsPolicy::Parse(c.list, 600);
    ASSERT_FALSE(policy.has_value()) << c.list;
    EXPECT_EQ(policy.error().message, c.refused);
  }
}

}  // namespace
}  // namespace tarnwick::web

namespace tarnwick::web {
namespace {

// The settings as a start reads them: a list that names no usable origin is recorded as a bad
// setting and leaves CORS off, as an unset one does.
TEST(CorsPolicySetting, AListWithoutUsableOriginsIsABadSetting) {
  // A destructor does the clean-up so that it also runs when an ASSERT leaves the test early;
  // otherwise the variables would stay set for later tests in the same process.
  struct Restore {
    ~Restore() {
      ::unsetenv("TARNWICK_CORS_ORIGINS");  // NOLINT(concurrency-mt-unsafe)
      ::unsetenv("TARNWICK_CORS_MAX_AGE");  // NOLINT(concurrency-mt-unsafe)
    }
  } restore;
  // The first bad row quotes the piece that was refused. In " , " there is no piece to quote, so
  // its message ends after the example.
  const struct {
    std::string list;
    std::string bad;  // "" when the list is good
  } cases[] = {
      {"https://ok.example, ftp://files.example",
       R"(TARNWICK_CORS_ORIGINS="https://ok.example, ftp://files.example" is not a list of )"
       R"(origins such as "https://todo.example.com" ("ftp://files.example" is none))"},
      {" , ", R"(TARNWICK_CORS_ORIGINS=" , " is not a list of origins such as )"
              R"("https://todo.example.com")"},
      {"https://ok.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    ::setenv("TARNWICK_CORS_ORIGINS", c.list.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::setenv("TARNWICK_CORS_MAX_AGE", "120", 1);           // NOLINT(concurrency-mt-unsafe)
    std::optional<CorsPolicy> policy = CorsPolicyFromEnvironment();
    // Has to be read after the policy, because reading the environment is what records the bad
    // setting.
    std::vector<std::string> bad = BadSettings();
    if (c.bad.empty()) {
      ASSERT_TRUE(policy.has_value());
      std::string lines;
      // The maximum age is checked through the preflight lines it ends up in: the 120 set above
      // must appear there.
      policy->AppendPreflightHeaders(lines, "https://ok.example", "GET");
      EXPECT_NE(lines.find("Access-Control-Max-Age: 120\r\n"), std::string::npos) << lines;
    } else {
      EXPECT_FALSE(policy.has_value());
      // Searches the list instead of comparing it whole, so other recorded settings do not disturb
      // the check.
      EXPECT_NE(std::find(bad.begin(), bad.end(), c.bad), bad.end()) << testing::PrintToString(bad);
    }
  }
}

}  // namespace
}  // namespace tarnwick::web
