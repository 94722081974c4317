#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/writer.h"
#include "web/context.h"

namespace tarnwick {

// {"key":"text"} with `status`.
inline void RespondText(web::Context& ctx, int status, std::string_view key,
                        std::string_view text) {
  ctx.JSON(status, [key, text](std::string& out) { json::AppendSingleKeyObject(out, key, text); });
}

// {"key":"text"} with `status`, where `text` is a fixed one that stands for `cause`: the cause's
// text goes to the request log, never to the client.
inline void RespondInPlaceOf(web::Context& ctx, int status, std::string_view key,
                             std::string_view text, const Error& cause) {
  ctx.SetCause(cause.message);
  RespondText(ctx, status, key, text);
}

// The answer to a password hash that the hasher refused because too many wait already.
inline constexpr std::string_view kHashingBusyText =
    "too many password hashes are waiting; try again later";
// A hashing queue that refuses has been full for a while, but one worker frees a place every few
// tens of milliseconds: a second is enough for a retry to find room.
inline constexpr std::string_view kHashingRetryAfterSeconds = "1";

// Answers the failures that do not depend on the endpoint: work refused by a full queue gets 503
// with Retry-After and {"key": kHashingBusyText}; a login refused after too many failures gets
// 429 with Retry-After and {"key": its text}; a request whose client has gone gets nothing.
// Returns false, having written nothing, for every other error, which the caller answers itself.
inline bool RespondedToRefusal(web::Context& ctx, std::string_view key, const Error& error) {
  switch (error.kind) {
    case ErrorKind::kOverloaded:
      ctx.SetHeader("Retry-After", kHashingRetryAfterSeconds);
      RespondText(ctx, 503, key, kHashingBusyText);
      return true;
    case ErrorKind::kThrottled:
      ctx.SetHeader("Retry-After", std::to_string(std::max(1LL, error.retry_after_seconds)));
      RespondText(ctx, 429, key, error.message);
      return true;
    case ErrorKind::kCancelled:
      return true;
    case ErrorKind::kOther:
    case ErrorKind::kTimedOut:
      return false;
  }
  return false;
}

}  // namespace tarnwick
