/*
 * Runs a request's handler chain and lets it commit one response. Next walks the chain by a
 * position that nested calls share, while String and AbortWithStatus go through Commit, where the
 * first status wins and later ones are refused. Reset clears the chain state, so that one context
 * can serve the next request.
 */
#include "web/context.h"

#include "base/ascii.h"
#include "base/log_format.h"
#include "web/debug_print.h"

namespace tarnwick::web {
std::string_view Context::Header(std::string_view name) const {
  for (const auto& [key, value] : request_.headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

Task<void> Context::Next() {
  if (chain_ == nullptr) co_return;
  // index_ is shared with handlers that call Next() themselves: when such a handler resumes,
  // the handlers after it have already run and this loop ends.
  while (!aborted_ && index_ < chain_->size()) {
    // The position moves on before the handler runs, so a handler that calls Next starts at its
    // successor and not at itself: with three handlers, the first one's Next runs the other two
    // and leaves index_ at 3.
    const HandlerFunc& handler = (*chain_)[index_++];
    co_await handler(*this);
  }
}

void Context::String(int status, std::string_view content_type, std::string_view body) {
  if (!Commit(status, content_type)) return;
  response_.body.assign(body);
}

void Context::AbortWithStatus(int status) {
  // The result is ignored on purpose of the abort: the chain stops even when an earlier answer
  // stands.
  Commit(status, {});
  Abort();
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (response_.written) return;
  response_.headers.append(name).append(": ").append(value).append("\r\n");
}

void Context::Reset() noexcept {
  chain_ = nullptr;
  index_ = 0;
  aborted_ = false;
  params_.clear();
  errors_.clear();
  cause_.clear();
}

void Context::SetCause(std::string_view cause) {
  if (JsonLogs()) cause_.assign(cause);
}

bool Context::Commit(int status, std::string_view content_type) {
  if (response_.written) {
    if (status != response_.status) {
      DebugPrint("[WARNING] Headers were already written. Wanted to override status code " +
                 std::to_string(response_.status) + " with " + std::to_string(status));
    }
    return false;
  }
  response_.status = status;
  response_.content_type.assign(content_type);
  // Only the body is emptied; header lines added before the commit stay and go out with this
  // answer.
  response_.body.clear();
  response_.written = true;
  return true;
}

}  // namespace tarnwick::web
