// The router over the service's real route table, with the path decoding, escaping, cleaning and
// redirect building around it. The input is four lines: method, raw path, raw query and the
// X-Forwarded-Prefix value. Properties:
// - a match is a route of the request's method whose pattern, with the parameters put back,
//   spells the path exactly; a redirect points at a path that matches;
// - escaping a decoded path and decoding it again gives it back;
// - cleaning is idempotent and leaves no empty, "." or ".." segment in a rooted path;
// - a redirect location is printable ASCII, never protocol-relative, and decodes to its path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "service_app.h"
#include "web/router.h"

using tarnwick::fuzz::Check;
namespace web = tarnwick::web;

namespace {

std::string_view NextLine(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

using Params = std::vector<std::pair<std::string_view, std::string>>;

void CheckMatch(const web::Router& router, std::string_view method, const std::string& path) {
  Params params;
  web::RouteMatch match = router.Find(method, path, &params);
  switch (match.kind) {
    case web::RouteMatch::Kind::kFound: {
      Check(match.route->method == method, "a match is a route of the method", path);
      std::string spelled;
      std::size_t next_param = 0;
      for (const auto& segment : match.route->segments) {
        spelled.push_back('/');
        if (!segment.is_param) {
          spelled.append(segment.text);
          continue;
        }
        Check(next_param < params.size() && params[next_param].first == segment.text,
              "every parameter is handed over", path);
        const std::string& value = params[next_param++].second;
        Check(!value.empty() && value.find('/') == std::string::npos,
              "a parameter is one non-empty segment", path);
        spelled.append(value);
      }
      Check(next_param == params.size(), "no parameter beyond the pattern's", path);
      Check(spelled == path, "the route spells the path", path + " vs " + spelled);
      break;
    }
    case web::RouteMatch::Kind::kRedirect: {
      Check(params.empty(), "a redirect hands over no parameters", path);
      std::string corrected = path;
      if (match.strip_slash) {
        corrected.pop_back();
      } else {
        corrected.push_back('/');
      }
      Check(router.Find(method, corrected, nullptr).kind == web::RouteMatch::Kind::kFound,
            "a redirect points at a route", path);
      break;
    }
    case web::RouteMatch::Kind::kNotFound:
      Check(params.empty(), "a miss hands over no parameters", path);
      if (path.size() > 1 && path.back() == '/') {
        Check(router.Find(method, path.substr(0, path.size() - 1), nullptr).kind !=
                  web::RouteMatch::Kind::kFound,
              "a path one final slash away from a route is redirected", path);
      }
      break;
  }
}

void CheckClean(std::string_view path) {
  std::string cleaned = web::CleanPath(path);
  Check(!cleaned.empty(), "cleaning never gives an empty path");
  Check(web::CleanPath(cleaned) == cleaned, "cleaning is idempotent", cleaned);
  if (!path.empty() && path.front() == '/') {
    Check(cleaned.front() == '/', "a rooted path stays rooted", cleaned);
    Check(cleaned.find("//") == std::string::npos && !cleaned.ends_with("/.") &&
              cleaned.find("/./") == std::string::npos &&
              cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."),
          "a rooted clean path has no empty, dot or dot-dot segment", cleaned);
  }
}

void CheckRedirect(const std::string& corrected, std::string_view raw_query,
                   std::string_view prefix) {
  // The server only ever passes a query that the HTTP parser accepted as part of a target.
  std::string query;
  for (char c : raw_query) {
    if (c > 0x20 && c < 0x7f) query.push_back(c);
  }
  web::RedirectTarget target = web::BuildRedirect(corrected, query, prefix);
  for (char c : target.location) {
    Check(c > 0x20 && c < 0x7f, "a location is printable ASCII", target.location);
  }
  Check(!target.location.starts_with("//"), "a location is never protocol-relative",
        target.location);
  std::string_view location_path = target.location;
  if (!query.empty()) {
    Check(target.location.ends_with("?" + query), "the query follows the path", target.location);
    location_path.remove_suffix(query.size() + 1);
  }
  std::string decoded;
  Check(web::DecodePath(location_path, decoded) && decoded == target.path,
        "a location decodes to its path", target.location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const web::Router& router = tarnwick::fuzz::ServiceApp::Get().router();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view method = NextLine(rest);
  std::string_view raw_path = NextLine(rest);
  std::string_view raw_query = NextLine(rest);
  std::string_view prefix = rest;

  std::string path;
  if (!web::DecodePath(raw_path, path)) return 0;
  std::string escaped;
  web::AppendEscapedPath(escaped, path);
  std::string decoded;
  Check(web::DecodePath(escaped, decoded) && decoded == path, "escaping decodes back", escaped);

  CheckMatch(router, method, path);
  CheckClean(path);
  CheckClean(prefix);
  CheckRedirect(path, raw_query, prefix);
  return 0;
}
