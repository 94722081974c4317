/*
 * Turns a configured list of origins into a policy and writes the CORS header lines for answers
 * and preflights. Each entry is trimmed and brought to the form browsers send, so that Allows can
 * compare plain bytes at request time. One malformed entry makes the whole list fail, and the
 * environment reader then reports the setting and yields no policy.
 */
#include "web/cors.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/setting.h"

namespace tarnwick::web {
namespace {

constexpr unsigned kDefaultMaxAge = 600;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Upper case is missing because NormalizeOrigin lower-cases the entry before it checks the host.
bool IsHostChar(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.'; }

bool IsBracketedHostChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

// "HTTPS://Todo.Example.com:443" -> "https://todo.example.com"; nothing when it is no origin.
std::optional<std::string> NormalizeOrigin(std::string_view entry) {
  std::string origin;
  for (char c : entry) origin.push_back(AsciiLower(c));
  std::string_view rest = origin;
  std::string_view scheme;
  for (std::string_view known : {"https://", "http://"}) {
    if (rest.starts_with(known)) scheme = known;
  }
  if (scheme.empty()) return std::nullopt;
  rest.remove_prefix(scheme.size());

  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    // Refuses an unclosed bracket and the empty host "[]", whose closing bracket is at index 1.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(close),
                     IsBracketedHostChar)) {
      return std::nullopt;
    }
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return std::nullopt;
  }
  if (host.size() + scheme.size() < origin.size()) {
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The number must use up the whole port text, so "80x" fails, as do 0, 65536 and a leading
    // zero such as "080", which would never match a browser's spelling.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535 || port.front() == '0') {
      return std::nullopt;
    }
    bool default_port =
        (scheme == "http://" && number == 80) || (scheme == "https://" && number == 443);
    if (default_port) origin.resize(scheme.size() + host.size());
  }
  return origin;
}

}  // namespace

Result<CorsPolicy> CorsPolicy::Parse(std::string_view list, unsigned max_age_seconds) {
  CorsPolicy policy;
  policy.max_age_ = std::to_string(max_age_seconds);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // The last entry has no comma and takes the rest of the list with it, which ends the loop. The
    // entry itself stays valid, being a view into the caller's text.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    auto origin = NormalizeOrigin(entry);
    if (!origin) return Fail(std::string(entry));
    if (!policy.Allows(*origin)) policy.origins_.push_back(std::move(*origin));
  }
  return policy;
}

bool CorsPolicy::Allows(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

void CorsPolicy::AppendAnswerHeaders(std::string& out, std::string_view origin) const {
  out.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
  // The answer names one origin, so a shared cache must keep answers to different origins apart.
  out.append("Vary: Origin\r\n");
  out.append("Access-Control-Expose-Headers: Retry-After, X-Request-ID\r\n");
}

void CorsPolicy::AppendPreflightHeaders(std::string& out, std::string_view origin,
                                        std::string_view methods) const {
  out.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
  out.append("Access-Control-Allow-Methods: ").append(methods).append("\r\n");
  out.append("Access-Control-Allow-Headers: Authorization, Content-Type, Idempotency-Key\r\n");
  out.append("Access-Control-Max-Age: ").append(max_age_).append("\r\n");
  out.append("Vary: Origin\r\n");
}

std::optional<CorsPolicy> CorsPolicyFromEnvironment() {
  auto list = SettingText("TARNWICK_CORS_ORIGINS");
  if (!list || list->empty()) return std::nullopt;
  unsigned max_age = PositiveSetting<unsigned>("TARNWICK_CORS_MAX_AGE").value_or(kDefaultMaxAge);
  auto policy = CorsPolicy::Parse(*list, max_age);
  // A list such as "," parses without error but names no origin; it is reported like a malformed
  // one, only without a culprit in the text.
  if (!policy || policy->Origins().empty()) {
    std::string expected = "a list of origins such as \"https://todo.example.com\"";
    if (!policy) expected += " (\"" + policy.error().message + "\" is none)";
    ReportBadSetting("TARNWICK_CORS_ORIGINS", *list, expected);
    return std::nullopt;
  }
  return std::move(*policy);
}

}  // namespace tarnwick::web
