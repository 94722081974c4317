// Raw bytes from a client through the whole request path of the service (parser, limits,
// router, global handlers, access control, controllers, JSON reading and writing), without a
// socket. The first byte picks how many bytes each read hands over, so requests also arrive
// split at every possible place. Properties of what the server sends back:
// - a sequence of complete HTTP/1.1 answers, each with a known status and, where a body belongs,
//   a Content-Length that matches it;
// - no answer of the recovery handler (500 without a body): no handler lets a failure escape;
// - nothing after an answer that closes the connection.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service_app.h"
#include "web/serve_bytes.h"

using tarnwick::fuzz::Check;

namespace {

constexpr std::string_view kStatusLine = "HTTP/1.1 ";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void CheckAnswers(std::string_view out) {
  static const std::set<int> kKnown = {100, 200, 201, 301, 307, 400, 401,
                                       404, 413, 422, 429, 431, 500};
  std::size_t pos = 0;
  bool closed = false;
  while (pos < out.size()) {
    Check(!closed, "nothing follows an answer that closes the connection", out);
    std::string_view rest = out.substr(pos);
    Check(rest.starts_with(kStatusLine) && rest.size() >= 12, "an answer starts with its status",
          rest);
    int status = 0;
    auto [end, ec] = std::from_chars(rest.data() + 9, rest.data() + 12, status);
    Check(ec == std::errc() && end == rest.data() + 12 && kKnown.contains(status), "a known status",
          rest.substr(0, 40));
    std::size_t head_end = rest.find("\r\n\r\n");
    Check(head_end != std::string_view::npos, "a complete header block", rest);
    std::string_view head = rest.substr(0, head_end + 2);
    pos += head_end + 4;

    std::size_t length = 0;
    bool has_length = false;
    bool has_type = false;
    for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
      std::size_t line_end = head.find("\r\n", line);
      std::string_view field = head.substr(line, line_end - line);
      line = line_end + 2;
      std::size_t colon = field.find(": ");
      Check(colon != std::string_view::npos, "a header field has a name and a value", field);
      std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 2);
      if (EqualsIgnoreCase(name, "Content-Length")) {
        auto [value_end, value_ec] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        Check(value_ec == std::errc() && value_end == value.data() + value.size(),
              "a numeric Content-Length", field);
        has_length = true;
      } else if (EqualsIgnoreCase(name, "Content-Type")) {
        has_type = true;
      } else if (EqualsIgnoreCase(name, "Connection") && value == "close") {
        closed = true;
      }
    }
    if (status == 100) continue;
    Check(has_length, "every final answer carries a Content-Length", head);
    // The answer to a HEAD request has a length but no body; the next answer, or the end of what
    // was sent, follows at once. No body of this service starts like a status line.
    Check(!(status == 500 && length == 0 && !has_type),
          "no failure escapes a handler to the recovery handler", out);
    std::string_view body = out.substr(pos);
    if (pos == out.size() || body.starts_with(kStatusLine)) continue;
    Check(body.size() >= length, "the body is as long as announced", head);
    pos += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& router = tarnwick::fuzz::ServiceApp::Get().router();
  std::size_t read_size = data[0] < 128 ? 16 * 1024 : data[0] - 127;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckAnswers(tarnwick::web::ServeBytes(router, input, read_size));
  return 0;
}
