#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

// What a caller may need to tell apart beyond the text. Most failures are kOther and differ only
// in their message; the others change what the web layer answers.
enum class ErrorKind {
  kOther,
  kCancelled,   // the request's client went away; nothing more will be written to it
  kOverloaded,  // refused at once because a queue is full; worth retrying later (503)
  kTimedOut,    // a time limit ran out
  kThrottled,   // refused at once after too many failures; retry_after says when to try (429)
};

// A failure travelling up the layers as a value. A wrapping error carries its own text, ": " and
// the cause's text in `message`, and keeps the cause itself so that a caller could inspect it.
// A wrapper takes over its cause's kind.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  ErrorKind kind = ErrorKind::kOther;
  // For kThrottled: whole seconds until a try may pass.
  long long retry_after_seconds = 0;
};

[[nodiscard]] inline Error NewError(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return Error{
      .message = std::move(message), .cause = nullptr, .kind = kind, .retry_after_seconds = 0};
}

// "text: cause" with the cause kept.
[[nodiscard]] inline Error WrapError(std::string_view text, Error cause) {
  std::string message;
  message.reserve(text.size() + 2 + cause.message.size());
  message.append(text).append(": ").append(cause.message);
  const ErrorKind kind = cause.kind;
  const long long retry_after_seconds = cause.retry_after_seconds;
  return Error{.message = std::move(message),
               .cause = std::make_shared<const Error>(std::move(cause)),
               .kind = kind,
               .retry_after_seconds = retry_after_seconds};
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message,
                                                 ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(NewError(std::move(message), kind));
}
// Passing a failure on is spelled `return Fail(std::move(result).error());`.
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

// `result` as it is when it holds a value, else its error wrapped in `text`: for the one wrap at
// a layer's edge, `return WrapFailure("failed to update todo", ReadTheRow(...));`.
template <class T>
[[nodiscard]] Result<T> WrapFailure(std::string_view text, Result<T> result) {
  if (!result) return Fail(WrapError(text, std::move(result).error()));
  return result;
}

}  // namespace tarnwick
