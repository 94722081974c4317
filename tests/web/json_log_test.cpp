// The JSON forms of the log: strings, times, the request-log object, and request ids.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_format.h"
#include "support/json_line/json_line.h"
#include "web/engine.h"
#include "web/request_id.h"
#include "web/request_log.h"
#include "web/serve_bytes.h"

namespace tarnwick::web {
namespace {

// Invalid UTF-8 is replaced byte by byte with U+FFFD: the lone \x80 gives one, the cut \xe2\x82
// two and the overlong \xc0\xaf two. Valid multi-byte text passes through unescaped.
TEST(JsonLogTest, StringsStayValidJsonWhateverTheyHold) {
  const struct {
    // A std::string rather than a C string, so the case with a NUL inside can give its length (18
    // bytes) and keep what follows the NUL.
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain /api/v1/todos", R"("plain /api/v1/todos")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"line\nfeed\ttab\rreturn", R"("line\nfeed\ttab\rreturn")"},
      {std::string("nul \0 bell \a del \x7f", 18), R"("nul \u0000 bell \u0007 del \u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: a lone continuation byte, a cut sequence, an overlong form.
      {"a\x80"
       "b\xe2\x82"
       "c\xc0\xaf",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected);
    // A second check that does not depend on the expected text: the output has to parse as a
    // value. It is wrapped in an object because the parser reads objects.
    EXPECT_TRUE(test::ParseJsonObject("{\"k\":" + out + "}")) << out;
  }
}

TEST(JsonLogTest, TimeIsRfc3339WithMillisecondsAndOffset) {
  // 1'700'000'000'042 ms leaves 42 ms past a whole second, hence the fixed ".042" in the pattern.
  // The date, hour and offset stay open because they depend on the time zone of the machine.
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
  std::string out;
  AppendLogTime(out, when);
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.042[+-]\d{2}:\d{2})")))
      << out;
  // The cached second is not reused for another one.
  std::string later;
  // 42 ms plus 1001 ms is 1043 ms, so the second moves on by one and the milliseconds become 043.
  // Both parts must change together.
  AppendLogTime(later, when + std::chrono::milliseconds(1001));
  // The first 19 characters are the date and time down to the second, "YYYY-MM-DDTHH:MM:SS"; the
  // four after them are the dot and the milliseconds.
  EXPECT_NE(later.substr(0, 19), out.substr(0, 19));
  EXPECT_EQ(later.substr(19, 4), ".043");
}

TEST(JsonLogTest, RequestLineCarriesEveryField) {
  // LogEntry only points at its errors, so this vector is declared first and has to outlive the
  // entry that uses it.
  const std::vector<std::string> errors = {
      "write tcp 127.0.0.1:8080->127.0.0.1:5000: write: broken pipe"};
  LogEntry login;
  login.status = 401;
  // 3055 microseconds are written as 3.055, since duration_ms is in milliseconds with three
  // decimals.
  login.latency = std::chrono::microseconds(3055);
  login.client_ip = "10.0.0.7";
  login.method = "POST";
  login.path = "/api/v1/login";
  login.route = "/api/v1/login";
  login.request_id = "abc-123";
  login.bytes_sent = 184;
  login.cause = "failed to get user by username: connection refused";
  LogEntry unmatched;
  unmatched.status = 404;
  // Just under a microsecond: the expected 0.000 shows that the value is cut, as rounding 0.000999
  // would give 0.001.
  unmatched.latency = std::chrono::nanoseconds(999);
  unmatched.client_ip = "::1";
  unmatched.method = "GET";
  unmatched.path = "/a\"b";
  unmatched.raw_query = "x=1&y=\"";
  unmatched.errors = &errors;
  unmatched.request_id = "0123456789abcdef0123456789abcdef";
  // Status, client and request id keep their defaults here. The line still carries them, as 200
  // and two empty strings.
  LogEntry slow;
  slow.latency = std::chrono::seconds(75);
  slow.method = "GET";
  slow.path = "/";
  const struct {
    const char* name;
    const LogEntry& entry;
    std::vector<std::pair<std::string, std::string>> expected;  // name, kind:text
    // Members that must be left out altogether, not written as null or empty. An unset route is
    // different: it is expected as an explicit null.
    std::vector<std::string> absent;
  } cases[] = {
      {"a refused login with its cause",
       login,
       {{"status", "number:401"},
        {"duration_ms", "number:3.055"},
        {"client", "string:10.0.0.7"},
        {"method", "string:POST"},
        {"path", "string:/api/v1/login"},
        {"route", "string:/api/v1/login"},
        {"request_id", "string:abc-123"},
        {"bytes_sent", "number:184"},
        {"cause", "string:failed to get user by username: connection refused"}},
       {"query", "errors"}},
      {"an unmatched path with a query, a quote and a failed write",
       unmatched,
       {{"status", "number:404"},
        {"duration_ms", "number:0.000"},
        {"path", "string:/a\"b"},
        {"query", "string:x=1&y=\""},
        {"route", "null:null"},
        {"bytes_sent", "number:0"},
        {"errors", "array:[\"" + errors[0] + "\"]"}},
       {"cause"}},
      {"a long request",
       slow,
       {{"status", "number:200"},
        {"duration_ms", "number:75000.000"},
        {"client", "string:"},
        {"request_id", "string:"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonLogLine(out, c.entry, std::chrono::system_clock::now());
    ASSERT_TRUE(out.ends_with("}\n")) << out;
    // The only newline is the last character, so a log reader can split the output by lines. It is
    // taken off again before parsing.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    auto object = test::ParseJsonObject(std::string_view(out).substr(0, out.size() - 1));
    ASSERT_TRUE(object) << out;
    ASSERT_TRUE(object->contains("time")) << out;
    EXPECT_TRUE(std::regex_match(
        object->at("time").text,
        std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})")))
        << out;
    for (const auto& [name, kind_text] : c.expected) {
      // Stops the test before at() below, which would throw for a missing name.
      ASSERT_TRUE(object->contains(name)) << name << " in " << out;
      const test::JsonMember& member = object->at(name);
      EXPECT_EQ(member.kind + ":" + member.text, kind_text) << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(object->contains(name)) << name;
  }
}

// Whatever is accepted here is echoed in a response header and written to the log, so spaces,
// quotes, line breaks, NUL, braces and non-ASCII bytes all make an id unusable. The length limit
// is inclusive: kMaxRequestIdLength characters pass and one more does not.
TEST(JsonLogTest, IncomingRequestIdsTakenOnlyWhenShortAndSafe) {
  const struct {
    std::string id;
    bool usable;
  } cases[] = {
      {"abc-123", true},
      {"req_42.a:b+c/d=e@f", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {std::string(kMaxRequestIdLength, 'a'), true},
      {std::string(kMaxRequestIdLength + 1, 'a'), false},
      {"", false},
      {"has space", false},
      {"quote\"", false},
      {"crlf\r\nX-Injected: 1", false},
      {std::string("nul\0", 4), false},
      {"caf\xc3\xa9", false},
      {"{json}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(UsableRequestId(c.id), c.usable);
  }
}

TEST(JsonLogTest, NewRequestIdsAreHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Text already in the string shows that the id is appended and does not overwrite it.
    std::string id = "prefix:";
    AppendNewRequestId(id);
    ASSERT_TRUE(std::regex_match(id, std::regex("prefix:[0-9a-f]{32}"))) << id;
    // Skips the seven characters of "prefix:". A generated id has to meet the same rules as an
    // incoming one.
    ASSERT_TRUE(UsableRequestId(id.substr(7)));
    // The prefix is the same in every round, so 1000 distinct strings mean 1000 distinct ids.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The id goes back on the answer with JSON logs, and only then.
TEST(JsonLogTest, RequestIdEchoedOnlyWithJsonLogs) {
  SetMode(Mode::kTest);
  Router router;
  std::string error;
  // The handler answers with the id it sees on the request, so the test can compare it with the
  // one in the response header.
  ASSERT_NE(router.Add("GET", "/x", {[](Context& ctx) -> Task<void> {
                         ctx.String(200, "text/plain",
                                    "id " + std::string(ctx.request().request_id));
                         co_return;
                       }},
                       error),
            nullptr)
      << error;
  const std::string kept = "GET /x HTTP/1.1\r\nHost: t\r\nX-Request-ID: abc-123\r\n\r\n";
  // The space makes this id unusable, so a generated one is expected in its place.
  const std::string unsafe = "GET /x HTTP/1.1\r\nHost: t\r\nX-Request-ID: a b\r\n\r\n";

  SetLogFormat(LogFormat::kText);
  EXPECT_EQ(ServeBytes(router, kept).find("X-Request-ID"), std::string::npos);

  SetLogFormat(LogFormat::kJson);
  const std::string answer = ServeBytes(router, kept);
  const std::string replaced = ServeBytes(router, unsafe);
  // The log format is process-wide state. It is set back before the checks, because a failing
  // ASSERT leaves the test at once and would otherwise leave JSON on for later tests.
  SetLogFormat(LogFormat::kText);
  EXPECT_NE(answer.find("\r\nX-Request-ID: abc-123\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("id abc-123")) << answer;
  std::smatch id;
  // The match keeps iterators into the searched string, so it needs a named string that outlives
  // it and not a temporary.
  ASSERT_TRUE(std::regex_search(replaced, id, std::regex("\r\nX-Request-ID: ([0-9a-f]{32})\r\n")))
      << replaced;
  // Header and handler must agree on the generated id; two separately made ids would fail here.
  EXPECT_TRUE(replaced.ends_with("id " + id[1].str())) << replaced;
}

}  // namespace
}  // namespace tarnwick::web
