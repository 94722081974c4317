#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

// A failure travelling up the layers as a value. A wrapping error carries its own text, ": " and
// the cause's text in `message`, and keeps the cause itself so that a caller could inspect it.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
};

[[nodiscard]] inline Error NewError(std::string message) { return Error{.message = std::move(message), .cause = nullptr};
}

// "text: cause" with the cause kept.
[[nodiscard]] inline Error WrapError(std::string_view text, Error cause) {
  std::string message;
  message.reserve(text.size() + 2 + cause.message.size());
  message.append(text).append(": ").append(cause.message);
  return Error{.message = std::move(message),
               .cause = std::make_shared<const Error>(std::move(cause))};
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(NewError(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace tarnwick
