// The status line and header block of an answer, as the connection writes them.
#include "web/response_head.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::web {
namespace {

// A fixed date keeps the expected heads constant. It is a whole line with its own CRLF, as are the
// header strings in the table.
constexpr std::string_view kDate = "Date: Wed, 05 Nov 2025 08:21:37 GMT\r\n";

// The Connection line depends on both version and persistence: only a kept-alive HTTP/1.1 answer
// goes without it. The status line reads HTTP/1.1 even when the request was HTTP/1.0.
TEST(ResponseHeadTest, LinesInOrderWithLengthAndConnection) {
  const struct {
    std::string name;
    // Fields that a case leaves out keep their defaults, which the expected text shows to act as
    // an empty body on a kept-alive HTTP/1.1 connection.
    ResponseHead head;
    std::string expected;
  } cases[] = {
      {"a kept-alive answer with a body",
       {.status = 200, .content_type = "text/plain", .date = kDate, .body_size = 5},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + std::string(kDate) +
           "Content-Length: 5\r\n\r\n"},
      {"the chain's headers, then the server's, then Date",
       {.status = 301,
        .content_type = "text/html; charset=utf-8",
        .headers = "X-One: 1\r\nX-Two: 2\r\n",
        .extra_headers = "Location: /a\r\n",
        .date = kDate,
        .body_size = 0},
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "X-One: 1\r\nX-Two: 2\r\nLocation: /a\r\n" +
           std::string(kDate) + "Content-Length: 0\r\n\r\n"},
      {"no Content-Type when there is none; a closing answer says so",
       {.status = 500, .date = kDate, .keep_alive = false},
       "HTTP/1.1 500 Internal Server Error\r\n" + std::string(kDate) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 is told that the connection stays",
       {.status = 404, .date = kDate, .body_size = 18, .request_version = 10},
       "HTTP/1.1 404 Not Found\r\n" + std::string(kDate) +
           "Content-Length: 18\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closing",
       {.status = 404, .date = kDate, .keep_alive = false, .request_version = 10},
       "HTTP/1.1 404 Not Found\r\n" + std::string(kDate) +
           "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"204 has no length",
       {.status = 204, .date = kDate, .body_size = 3},
       "HTTP/1.1 204 No Content\r\n" + std::string(kDate) + "\r\n"},
      {"304 has no length",
       {.status = 304, .date = kDate},
       "HTTP/1.1 304 Not Modified\r\n" + std::string(kDate) + "\r\n"},
      {"1xx has no length",
       {.status = 102, .date = kDate},
       "HTTP/1.1 102 Processing\r\n" + std::string(kDate) + "\r\n"},
      {"a status without a reason phrase",
       {.status = 299, .date = kDate, .body_size = 2},
       "HTTP/1.1 299 status code 299\r\n" + std::string(kDate) + "Content-Length: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive, which shows that the head is appended and does not
    // replace what is there.
    std::string out = "kept";
    AppendResponseHead(out, c.head);
    EXPECT_EQ(out, "kept" + c.expected) << c.name;
    // StatusHasBody has to agree with the head: it is true exactly where a Content-Length line is
    // expected. An empty body does not make it false, as the 301 case has "Content-Length: 0"; the
    // 204 case has no such line although its body_size is 3.
    EXPECT_EQ(StatusHasBody(c.head.status), c.expected.find("Content-Length") != std::string::npos)
        << c.name;
  }
}

TEST(ResponseHeadTest, DateLineIsTheCurrentTimeInHttpForm) {
  // Only the shape is compared, because the clock moves between runs. regex_match must cover the
  // entire line, so the closing CRLF is checked too.
  static const std::regex kForm(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  std::string line(DateLine());
  EXPECT_TRUE(std::regex_match(line, kForm)) << line;
}

}  // namespace
}  // namespace tarnwick::web
