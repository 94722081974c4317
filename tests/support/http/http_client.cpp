/*
 * Speaks HTTP/1.x over one blocking loopback socket and parses the answers by hand. A request is
 * turned into bytes by BuildRequest and written by Send; ReadResponse then takes one response from
 * buffer_, calling Fill whenever it needs more bytes. Bytes received beyond the current response
 * stay in buffer_ for the next call, which is what makes pipelined and kept-alive exchanges work.
 * Responses must therefore be read in the order the requests were sent.
 */
#include "support/http/http_client.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarnwick::test_http {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale: 'H' (72) becomes 'h' (104), while '-' and
    // digits stay as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads errno, so it has to be called before anything else can overwrite it.
std::string SystemError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers)
    request.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty())
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);
  return request;
}

Result<HttpClient> HttpClient::Connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket"));
  // The client owns the descriptor from here on, so an early return below closes it.
  HttpClient client(fd);
  timeval limit{};
  // Splits the milliseconds for timeval: 1500 ms gives tv_sec 1 and tv_usec 500000. A zero timeout
  // would mean no limit at all to the socket options.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(SystemError("connect"));
  }
  return client;
}

// The source is left with -1, which Close() skips, so the descriptor is closed once, by its new
// owner.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without this check a self-move would close the socket it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status HttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Appends what a single successful recv delivers, which may be less than a caller needs, so
// callers loop on their own condition.
bool HttpClient::Fill() {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

Result<HttpResponse> HttpClient::ReadResponse(bool head_request) {
  std::size_t head_end;
  // The whole head is collected before parsing. An empty buffer on failure means that no byte of
  // this response arrived, which gets its own message.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return Fail(buffer_.empty() ? "connection closed" : "incomplete response head");
  }
  std::string_view head = std::string_view(buffer_).substr(0, head_end);
  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the status takes offsets 9 to 11 and the reason starts at 13, so 12
  // characters are the least that can be parsed. A line of exactly 12 has no reason, and the min()
  // below keeps substr within range.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") {
    return Fail("bad status line: " + std::string(status_line));
  }
  std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  response.reason = std::string(status_line.substr(std::min<std::size_t>(13, status_line.size())));
  // line_end is the line break before the next header; it becomes npos once the last header has
  // been taken.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("bad header line: " + std::string(line));
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }
  // This invalidates `head` and the views cut from it; the response already holds copies. The 4
  // covers the blank line's "\r\n\r\n".
  buffer_.erase(0, head_end + 4);

  // These responses end with their head even if they carry a Content-Length; waiting for a body
  // would stall until the timeout.
  bool bodiless =
      head_request || response.status < 200 || response.status == 204 || response.status == 304;
  if (bodiless) return response;
  if (EqualsIgnoreCase(response.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return Fail("incomplete chunk size");
      }
      std::size_t size = 0;
      std::from_chars(buffer_.data(), buffer_.data() + size_end, size, 16);
      // For "5\r\nhello\r\n" size_end is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes are needed
      // and the data starts at offset 3. The size is hexadecimal, and parsing stops at the first
      // other character, such as the ';' of an extension.
      while (buffer_.size() < size_end + 2 + size + 2) {
        if (!Fill()) return Fail("incomplete chunk");
      }
      response.body.append(buffer_, size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) return response;
    }
  }
  if (response.HasHeader("Content-Length")) {
    std::string_view text = response.Header("Content-Length");
    std::size_t length = 0;
    std::from_chars(text.data(), text.data() + text.size(), length);
    while (buffer_.size() < length) {
      if (!Fill()) return Fail("incomplete body");
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }
  // With neither framing header, the body is all that arrives until Fill() returns false.
  while (Fill()) {
  }
  response.body = std::move(buffer_);
  // A moved-from string has unspecified contents, and PeerClosed() and later reads depend on an
  // empty buffer.
  buffer_.clear();
  return response;
}

Result<HttpResponse> HttpClient::RoundTrip(std::string_view raw_request, bool head_request) {
  if (auto sent = Send(raw_request); !sent) return std::unexpected(sent.error());
  return ReadResponse(head_request);
}

Result<HttpResponse> HttpClient::Request(std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  return RoundTrip(BuildRequest(method, target, headers, body), method == "HEAD");
}

// Buffered bytes answer the question without touching the socket. Otherwise this blocks in Fill(),
// and bytes that arrive then stay in buffer_ for the next ReadResponse.
bool HttpClient::PeerClosed() { return buffer_.empty() && !Fill(); }

void HttpClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

// A linger time of zero makes close discard unsent data and send a reset, so the option has to be
// set before Close().
void HttpClient::Reset() {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

}  // namespace tarnwick::test_http
