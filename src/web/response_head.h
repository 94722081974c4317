#pragma once

// Internal to the web layer: the status line and header block of an answer, built without a
// socket.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::web {

// What an answer's head is made of.
struct ResponseHead {
  int status = 200;
  std::string_view content_type{};   // no Content-Type line when empty
  std::string_view headers{};        // the chain's own lines, each "Name: value\r\n"
  std::string_view extra_headers{};  // the server's, after them (a redirect's Location)
  std::string_view date{};           // the whole Date line, as DateLine() gives it
  std::size_t body_size = 0;
  bool keep_alive = true;
  int request_version = 11;  // 10 for HTTP/1.0
};

// Whether an answer with `status` has a body: all but 1xx, 204 and 304 do.
constexpr bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends the status line and the header lines, in this order: Content-Type, the chain's headers,
// the extra ones, Date, Content-Length (where a body belongs), Connection, then the empty line.
// An HTTP/1.0 client is told "Connection: keep-alive" when the connection stays open; anyone
// is told "Connection: close" when it does not. A status without a known reason phrase reads
// "299 status code 299".
void AppendResponseHead(std::string& out, const ResponseHead& head);

// The status's reason phrase ("Not Found"); "<unknown-status>" for a status without one.
[[nodiscard]] std::string_view ReasonPhrase(int status);

// "Date: Wed, 05 Nov 2025 08:21:37 GMT\r\n" for now, formatted once per second and thread.
[[nodiscard]] std::string_view DateLine();

}  // namespace tarnwick::web
