// The request parser without a socket: what it takes, what it refuses with which status, and the
// request it hands to the chain, however reads split the bytes.
#include "web/request_parser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::web {
namespace {

using Kind = ParseStep::Kind;

// Feeds `input` as the connection does: in reads of `read_size` bytes into a buffer, parsing
// until the parser wants more, keeping what it did not consume. Returns the last step, or
// kNeedInput when the input ran out first; `header_done` tells whether kHeaderDone was seen.
ParseStep Parse(RequestParser& parser, std::string_view input, std::size_t read_size,
                bool* header_done = nullptr) {
  parser.Start();
  std::string buffer;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t read = std::min(read_size, input.size() - at);
    buffer.append(input.substr(at, read));
    at += read;
    while (!buffer.empty()) {
      ParseStep step = parser.Feed(buffer);
      buffer.erase(0, step.used);
      if (step.kind == Kind::kHeaderDone && header_done != nullptr) *header_done = true;
      if (step.kind == Kind::kDone || step.kind == Kind::kRefused) return step;
      if (step.kind == Kind::kNeedInput) break;
    }
  }
  return {};
}

TEST(RequestParserTest, RefusesWithTheRightStatusHoweverReadsSplitTheBytes) {
  std::string many_fields;  // every field small, the block past the limit
  while (many_fields.size() <= kHeaderLimit)
    many_fields += "X-F: " + std::string(8000, 'f') + "\r\n";
  const struct {
    std::string name;
    std::string input;
    Kind kind;
    int status = 0;
  } cases[] = {
      {"a whole request", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", Kind::kDone},
      {"a header block over the limit, counted across reads",
       "GET /a HTTP/1.1\r\n" + many_fields + "\r\n", Kind::kRefused, 431},
      {"one field over the limit",
       "GET /a HTTP/1.1\r\nX-Big: " + std::string(kFieldLimit + 1, 'v') + "\r\n\r\n",
       Kind::kRefused, 431},
      {"a body over the limit, refused before it is read",
       "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       Kind::kRefused, 413},
      {"chunked with another coding",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", Kind::kRefused,
       400},
      {"a malformed chunk", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Kind::kRefused, 400},
      {"no request line", "\x01\x02\x03\r\n\r\n", Kind::kRefused, 400},
      {"a request line cut short", "GET /a HT", Kind::kNeedInput},
  };
  RequestParser parser;
  for (const auto& c : cases) {
    for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{16 * 1024}}) {
      if (read_size == 1 && c.input.size() > 100000) continue;  // the same, only slower
      ParseStep step = Parse(parser, c.input, read_size);
      EXPECT_EQ(step.kind, c.kind) << c.name << ", reads of " << read_size;
      EXPECT_EQ(step.status, c.status) << c.name << ", reads of " << read_size;
    }
  }
}

TEST(RequestParserTest, FillsTheRequestTheChainSees) {
  RequestParser parser;
  bool header_done = false;
  ASSERT_EQ(Parse(parser,
                  "PUT http://example.com/api/v1/to%20dos/7?x=1&y=%20 HTTP/1.1\r\n"
                  "Host:  example.com \r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
                  "\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nAuthorization: Bearer late\r\nX-Late: 1\r\n\r\n",
                  5, &header_done)
                .kind,
            Kind::kDone);
  EXPECT_TRUE(header_done);
  EXPECT_TRUE(parser.head().expect_continue);
  EXPECT_TRUE(parser.KeepAlive());
  Request request;
  ASSERT_TRUE(parser.Fill(request));
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "http://example.com/api/v1/to%20dos/7?x=1&y=%20");
  EXPECT_EQ(request.raw_path, "/api/v1/to%20dos/7");
  EXPECT_EQ(request.path, "/api/v1/to dos/7");
  EXPECT_EQ(request.raw_query, "x=1&y=%20");
  EXPECT_EQ(request.version, 11);
  // The trailer's fields are read and dropped: they never join the headers.
  using Header = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(request.headers, (std::vector<Header>{{"Host", "example.com"},
                                                  {"Expect", "100-continue"},
                                                  {"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(request.body, "abcde");

  // The next request on the same parser starts clean; a closing HTTP/1.0 one is the last.
  ASSERT_EQ(Parse(parser, "GET /a%zz HTTP/1.0\r\n\r\n", 1024).kind, Kind::kDone);
  EXPECT_FALSE(parser.head().expect_continue);
  EXPECT_FALSE(parser.KeepAlive());
  EXPECT_FALSE(parser.Fill(request)) << "invalid percent-encoding";
}

}  // namespace
}  // namespace tarnwick::web
