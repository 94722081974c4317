#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/cancellation.h"
#include "runtime/task.h"

namespace tarnwick::web {

class Context;

// One link of a route's handler chain. A handler either calls co_await ctx.Next() to run the rest
// of the chain, returns (the chain goes on with the next handler), or calls Abort() to stop it.
using HandlerFunc = std::function<Task<void>(Context&)>;

// What the HTTP server hands to the chain: views into the parsed request, valid for the request.
struct Request {
  std::string_view method;
  std::string_view target;  // the request-target as received
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string path;         // percent-decoded
  std::string_view raw_path;
  std::string_view raw_query;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in arrival order
  std::string_view body;
  std::string_view client_ip;
  // The request's id for the logs: set only while the request log is written as JSON.
  std::string_view request_id;
};

// What the chain leaves for the HTTP server to send.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string headers;   // further header lines, each "Name: value\r\n"
  bool written = false;  // a status and body were committed; later writes are refused
};

// The per-request context: the request, the path parameters, the position in the chain and the
// response under construction. Valid for one request only.
class Context {
 public:
  Context(const Request& request, Response& response) : request_(request), response_(response) {}

  // -- request
  [[nodiscard]] std::string_view Method() const { return request_.method; }
  [[nodiscard]] std::string_view Path() const { return request_.path; }
  [[nodiscard]] std::string_view RawQuery() const { return request_.raw_query; }
  [[nodiscard]] std::string_view Body() const { return request_.body; }
  [[nodiscard]] std::string_view ClientIp() const { return request_.client_ip; }
  [[nodiscard]] const Request& request() const { return request_; }
  // Raised when the client goes away while the chain runs: nothing will be written to it any
  // more. The chain's Tasks hand it down to the layers below on their own; a handler may look
  // at it or register on it. Null outside a server connection.
  [[nodiscard]] CancellationSignal* Cancellation() const noexcept { return cancellation_; }
  // The first value of the header, its name matched without regard to case; "" when absent.
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  // The decoded value of a path parameter; "" when the route has none of that name.
  [[nodiscard]] std::string_view Param(std::string_view name) const;

  // -- chain
  // Runs the remaining handlers of the chain, in order, until one aborts.
  [[nodiscard]] Task<void> Next();
  void Abort() noexcept { aborted_ = true; }
  [[nodiscard]] bool IsAborted() const noexcept { return aborted_; }

  // -- response
  // Writes a JSON answer: `append` serialises into the response body directly. It returns void
  // or Status; on a failed Status the status line and content type still go out, with an empty
  // body, and the error is recorded for the request log.
  template <class Append>
  void JSON(int status, Append&& append);
  void String(int status, std::string_view content_type, std::string_view body);
  // Status and empty body; the chain stops.
  void AbortWithStatus(int status);
  // Adds a header line to the answer that is about to be written; nothing once it is written.
  // Neither text may hold a line break.
  void SetHeader(std::string_view name, std::string_view value);
  [[nodiscard]] bool Written() const noexcept { return response_.written; }
  [[nodiscard]] int Status() const noexcept { return response_.status; }
  // Errors recorded on the request; the request log prints them.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  [[nodiscard]] const std::vector<std::string>& Errors() const noexcept { return errors_; }
  // The internal reason for a failure whose answer says less (a fixed text in place of the
  // store's): for the JSON request log only, never sent to the client. Kept only while the log is
  // JSON; the last one counts.
  void SetCause(std::string_view cause);
  [[nodiscard]] std::string_view Cause() const noexcept { return cause_; }

  // -- used by the server and the router
  void SetCancellation(CancellationSignal* signal) noexcept { cancellation_ = signal; }
  void SetChain(const std::vector<HandlerFunc>* chain) noexcept { chain_ = chain; }
  void SetParams(std::vector<std::pair<std::string_view, std::string>> params) {
    params_ = std::move(params);
  }
  // The parameter list the router appends to; reused across the requests of a connection.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::string>>* MutableParams() noexcept {
    return &params_;
  }
  // Makes the context ready for the next request on the same connection; keeps the capacity of
  // its lists so that a kept-alive connection does not allocate per request.
  void Reset() noexcept;

 private:
  // Commits `status` unless a response was already written (then warns in debug mode and
  // returns false).
  bool Commit(int status, std::string_view content_type);

  const Request& request_;
  Response& response_;
  CancellationSignal* cancellation_ = nullptr;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::vector<std::string> errors_;
  std::string cause_;
};

template <class Append>
void Context::JSON(int status, Append&& append) {
  if (!Commit(status, "application/json; charset=utf-8")) return;
  if constexpr (std::is_void_v<decltype(append(response_.body))>) {
    append(response_.body);
  } else {
    if (auto written = append(response_.body); !written) {
      response_.body.clear();
      AddError(written.error().message);
    }
  }
}

}  // namespace tarnwick::web
