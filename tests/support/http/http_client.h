#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::test_http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of the header, its name matched without regard to case; "" when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

// "METHOD target HTTP/1.1", "Host: 127.0.0.1", `headers`, a Content-Length when `body` is not
// empty, the blank line and the body.
[[nodiscard]] std::string BuildRequest(std::string_view method, std::string_view target,
                                       const HeaderList& headers = {}, std::string_view body = {});

// A blocking HTTP/1.x client on one TCP connection to 127.0.0.1, for tests. Requests go out as
// raw bytes, so tests can send anything; responses are read one at a time (an interim 100
// Continue is a response of its own), which lets a kept-alive connection be reused. Every
// socket operation gives up after the timeout, so a stuck server fails a test instead of
// hanging it.
class HttpClient {
 public:
  [[nodiscard]] static Result<HttpClient> Connect(
      std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  [[nodiscard]] Status Send(std::string_view bytes);
  // Reads the next response. `head_request`: the request was HEAD, so no body follows.
  [[nodiscard]] Result<HttpResponse> ReadResponse(bool head_request = false);
  [[nodiscard]] Result<HttpResponse> RoundTrip(std::string_view raw_request,
                                               bool head_request = false);
  [[nodiscard]] Result<HttpResponse> Request(std::string_view method, std::string_view target,
                                             const HeaderList& headers = {},
                                             std::string_view body = {});

  // True when the server has closed its side and nothing is left to read.
  [[nodiscard]] bool PeerClosed();
  // Drops the connection with a reset instead of an orderly close.
  void Reset();
  // Ends the sending side only (a half-close); answers can still be read.
  void ShutdownSend();

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_; false on end of stream, error or timeout.
  bool Fill();
  void Close() noexcept;

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
};

}  // namespace tarnwick::test_http
