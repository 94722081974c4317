/*
 * Pins down the exact bytes of the text request log and of the header block written for failed
 * requests. The smaller pieces, durations, quoted paths and colours, are checked on their own, and
 * then whole lines are compared in which these pieces are padded and joined. The append functions
 * add to a string owned by the caller, so each case starts with an empty one. Expected values are
 * spelled out in full, which means that any change to spacing, escaping or colour codes has to be
 * made here as well.
 */
#include "web/request_log.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/recovery.h"

namespace tarnwick::web {
namespace {

using std::chrono::nanoseconds;

// The unit is the largest one that fits, and trailing zeros of the fraction are dropped: 1500 ns
// gives 1.5µs and 1000 ns gives 1µs. The pairs around each step, such as 999 ns and 1000 ns, guard
// the switch of unit. From a minute on the smaller units are written even when zero, as in
// "1h0m0s".
TEST(RequestLogTest, DurationForms) {
  using namespace std::chrono_literals;
  const struct {
    nanoseconds duration;
    std::string expected;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999'999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1'500'000ns, "1.5ms"},
      {1'234'567ns, "1.234567ms"},
      {1s, "1s"},
      {1'000'000'001ns, "1.000000001s"},
      {59s + 999'999'999ns, "59.999999999s"},
      {60s, "1m0s"},
      // Above one minute the value is cut to whole seconds first.
      {2min + 3s + 500ms, "2m3s"},
      {60s + 1ns, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 999ms, "1h2m3s"},
      {100h + 1s, "100h0m1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    AppendDuration(out, c.duration);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(RequestLogTest, PathQuoting) {
  const struct {
    // Holds its own length, so the case with a NUL after the slash keeps all 5 bytes.
    std::string input;
    std::string expected;
  } cases[] = {
      {"/api/v1/todos", R"("/api/v1/todos")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/\a\b\f\n\r\t\v", R"("/\a\b\f\n\r\t\v")"},
      {std::string("/\x00\x01\x1f\x7f", 5), R"("/\x00\x01\x1f\x7f")"},
      {"/caf\xc3\xa9/\xe6\x97\xa5", "\"/caf\xc3\xa9/\xe6\x97\xa5\""},  // printable non-ASCII stays
      {"/\xf0\x9f\x98\x80", "\"/\xf0\x9f\x98\x80\""},                  // U+1F600 stays
      {"/\xff\xc3", R"("/\xff\xc3")"},                                 // invalid, truncated UTF-8
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},                         // encoded surrogate
      {"/\xc0\xaf", R"("/\xc0\xaf")"},                                 // overlong "/"
      {"/\xc2\x85", R"("/\u0085")"},                                   // C1 control
      {"/\xc2\xa0", R"("/\u00a0")"},                                   // no-break space
      {"/\xe2\x80\x8b", R"("/\u200b")"},                               // zero-width space
      {"/\xef\xbb\xbf", R"("/\ufeff")"},                               // byte-order mark
      {"/\xf3\xa0\x80\x81", R"("/\U000e0001")"},                       // language tag
      {"/\xef\xbf\xbd", "\"/\xef\xbf\xbd\""},                          // U+FFFD itself prints
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    AppendQuoted(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

// The block written to standard error for a failed or cut-off request: names stay, values only
// of harmless headers, control bytes escaped wherever they could come from.
TEST(RecoveryHeaderBlockTest, ShowsOnlyHarmlessValuesAndEscapesControlBytes) {
  Request request;
  request.method = "GET";
  // A raw escape byte and a line break in the target: printed as they are, they could drive a
  // terminal or start a forged line.
  request.target = "/a\x1b[2J?q=\r\n";
  // The names come in mixed case and are expected in canonical form, "USER-AGENT" as "User-Agent".
  // The credentials, and also X-Forwarded-For, must come out as "*".
  request.headers = {
      {"host", "example.com"},
      {"USER-AGENT", "curl\x1b]0;title\x07"},
      {"Accept", "*/*"},
      {"content-type", "application/json"},
      {"Content-Length", "12"},
      {"Connection", "keep-alive"},
      {"Authorization", "Bearer secret-1"},
      {"Cookie", "session=secret-2"},
      {"X-Api-Key", "secret-3"},
      {"Proxy-Authorization", "Basic secret-4"},
      {"X-Forwarded-For", "203.0.113.9"},
      {"Accept-Language", "de\r\nX-Forged: 1"},
  };
  // Lines are joined by CRLF with none after the last. The CR and LF inside the Accept-Language
  // value turn into visible text, so "X-Forged: 1" stays part of that value.
  EXPECT_EQ(HeaderBlock(request),
            "GET /a\\x1b[2J?q=\\r\\n HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "User-Agent: curl\\x1b]0;title\\a\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 12\r\n"
            "Connection: keep-alive\r\n"
            "Authorization: *\r\n"
            "Cookie: *\r\n"
            "X-Api-Key: *\r\n"
            "Proxy-Authorization: *\r\n"
            "X-Forwarded-For: *\r\n"
            "Accept-Language: de\\r\\nX-Forged: 1");
  // 10 stands for HTTP/1.0; the block above used the default version, printed as HTTP/1.1. Without
  // headers only the request line is left, with no line break after it.
  request.version = 10;
  request.headers = {};
  EXPECT_EQ(HeaderBlock(request), "GET /a\\x1b[2J?q=\\r\\n HTTP/1.0");
}

TEST(RequestLogTest, LineLayout) {
  // The entry in the third case points at this vector, so it is declared before the table and
  // outlives it.
  std::vector<std::string> errors = {"write tcp 1->2: write: broken pipe", "second"};
  const struct {
    std::string name;
    // Filled by position: time, status, latency, client, method, path, query, errors. Reordering
    // the members of LogEntry would break these rows.
    LogEntry entry;
    bool colors;
    std::string expected;
  } cases[] = {
      {"plain",
       {"2025/11/05 - 08:21:37", 200, nanoseconds(1'234'000), "127.0.0.1", "GET", "/api/v1/todos",
        "", nullptr},
       false,
       "[TARNWICK] 2025/11/05 - 08:21:37 | 200 |       1.234ms |       127.0.0.1 | GET      "
       "\"/api/v1/todos\"\n"},
      {"micro sign counts as one column, query appended",
       {"2025/11/05 - 08:21:37", 404, nanoseconds(1'500), "::1", "DELETE", "/x", "a=1&b=\"",
        nullptr},
       false,
       "[TARNWICK] 2025/11/05 - 08:21:37 | 404 |         1.5\u00b5s |             ::1 | DELETE   "
       "\"/x?a=1&b=\\\"\"\n"},
      {"errors numbered from 01",
       {"2025/11/05 - 08:21:37", 500, nanoseconds(0), "10.0.0.1", "POST", "/p", "", &errors},
       false,
       "[TARNWICK] 2025/11/05 - 08:21:37 | 500 |            0s |        10.0.0.1 | POST     "
       "\"/p\"\n"
       "Error #01: write tcp 1->2: write: broken pipe\nError #02: second\n"},
      {"colours",
       {"2025/11/05 - 08:21:37", 201, nanoseconds(7), "127.0.0.1", "PUT", "/t", "", nullptr},
       true,
       "[TARNWICK] 2025/11/05 - 08:21:37 |\x1b[97;42m 201 \x1b[0m|           7ns |       127.0.0.1 "
       "|\x1b[90;43m PUT     \x1b[0m \"/t\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Padding counts columns, not bytes: the micro sign takes two bytes in UTF-8, so "1.5µs" is 6
    // bytes but gets the padding of 5 columns. Counting bytes would shift the rest of that line by
    // one.
    AppendLogLine(out, c.entry, c.colors);
    EXPECT_EQ(out, c.expected);
  }
}

// The status rows sit at the edges of the classes: 199 and 200 differ, while 200 and 299 match. 99
// is below every class and shares the colour of 500.
TEST(RequestLogTest, Colours) {
  const struct {
    int status;
    std::string_view colour;
  } statuses[] = {
      {100, "\x1b[90;47m"}, {199, "\x1b[90;47m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"},
      {301, "\x1b[90;47m"}, {404, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {99, "\x1b[97;41m"},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusColor(c.status), c.colour);
  }
  // Method names are compared with case: "get" gets the plain reset code, just like TRACE, which
  // has no colour of its own.
  const struct {
    std::string_view method;
    std::string_view colour;
  } methods[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"TRACE", "\x1b[0m"},     {"get", "\x1b[0m"},
  };
  for (const auto& c : methods) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(MethodColor(c.method), c.colour);
  }
}

}  // namespace
}  // namespace tarnwick::web
