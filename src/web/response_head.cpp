/*
 * Serialises a response's status line and headers into the caller's string, up to and including
 * the blank line that ends them. Content type, length and connection lines are made here, while
 * the other header blocks are copied as they stand. DateLine yields a complete line, CRLF
 * included.
 */
#include "web/response_head.h"

#include <cstdint>
#include <ctime>
#include <ostream>  // Beast's status header prints through it without including it

#include <boost/beast/http/status.hpp>

#include "web/text.h"

namespace tarnwick::web {
namespace {

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendDecimal(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view reason = ReasonPhrase(status);
  // A status Beast does not know, such as 299, reads "HTTP/1.1 299 status code 299".
  if (reason == "<unknown-status>") {
    out.append("status code ");
    AppendDecimal(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

}  // namespace

void AppendResponseHead(std::string& out, const ResponseHead& head) {
  AppendStatusLine(out, head.status);
  if (!head.content_type.empty()) {
    out.append("Content-Type: ").append(head.content_type).append("\r\n");
  }
  // Each nonempty piece must already end in CRLF, or the next header would run into it.
  out.append(head.headers).append(head.extra_headers).append(head.date);
  if (StatusHasBody(head.status)) {
    out.append("Content-Length: ");
    AppendDecimal(out, head.body_size);
    out.append("\r\n");
  }
  // HTTP/1.1 connections persist by default, so only closing is announced; a 1.0 client must be
  // told of keep-alive.
  if (!head.keep_alive) {
    out.append("Connection: close\r\n");
  } else if (head.request_version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

std::string_view ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return {reason.data(), reason.size()};
}

std::string_view DateLine() {
  struct Cache {
    std::time_t second = -1;
    char text[64] = {};
    std::size_t length = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  // Formats at most once per second and thread.
  if (now != cache.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cache.length =
        std::strftime(cache.text, sizeof cache.text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
    cache.second = now;
  }
  return {cache.text, cache.length};
}

}  // namespace tarnwick::web
