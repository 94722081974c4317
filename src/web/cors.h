#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::web {

// Which other origins may call the API from a browser. Tokens travel in the Authorization
// header, never in cookies, so no credentials mode is offered.
class CorsPolicy {
 public:
  // Reads a comma-separated list of origins, each "scheme://host[:port]" with the scheme http or
  // https ("https://todo.example.com, http://localhost:5173"). Scheme and host are lower-cased
  // and a default port (:80, :443) dropped, as browsers write the Origin header; blanks around
  // entries and empty entries are ignored. The error text is the first entry refused.
  [[nodiscard]] static Result<CorsPolicy> Parse(std::string_view list, unsigned max_age_seconds);

  // Whether an Origin header's value is one of the list's, byte for byte.
  [[nodiscard]] bool Allows(std::string_view origin) const;

  // The lines an answer to an allowed origin carries, each ending in "\r\n".
  void AppendAnswerHeaders(std::string& out, std::string_view origin) const;
  // The lines of a preflight's answer: the origin, `methods` ("GET, POST"), the request headers
  // the API reads and how long the browser may keep the answer.
  void AppendPreflightHeaders(std::string& out, std::string_view origin,
                              std::string_view methods) const;

  [[nodiscard]] const std::vector<std::string>& Origins() const noexcept { return origins_; }

 private:
  std::vector<std::string> origins_;
  std::string max_age_;
};

// The policy TARNWICK_CORS_ORIGINS names, with TARNWICK_CORS_MAX_AGE (seconds); nothing when the
// list is unset. A list with a malformed entry is recorded as a bad setting and taken as unset.
[[nodiscard]] std::optional<CorsPolicy> CorsPolicyFromEnvironment();

}  // namespace tarnwick::web
