#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.h"

namespace tarnwick::web {

// One registered route: the full pattern, its split form and the route's own handlers (the
// global logger and recovery handler are not stored here; the server runs them around every
// chain).
struct Route {
  struct Segment {
    std::string text;  // literal text, or the parameter name without ':'
    bool is_param = false;
  };
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<HandlerFunc> handlers;
};

// The outcome of looking a request up.
struct RouteMatch {
  enum class Kind { kFound, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;  // kFound
  // kRedirect: whether the route exists without the request's final "/" (true) or with one more
  // "/" (false).
  bool strip_slash = false;
};

// Routes by method and decoded path. Registration happens at start-up only; afterwards the router
// is read concurrently without locks.
class Router {
 public:
  // Adds a route. `pattern` must start with "/"; a segment ":name" matches one non-empty
  // segment. Returns the stored route, or nullptr with `error` set when the pattern is invalid
  // or already registered for `method`.
  const Route* Add(std::string_view method, std::string_view pattern,
                   std::vector<HandlerFunc> handlers, std::string& error);

  // Matches byte for byte and case-sensitively among the routes of `method` only. On a match,
  // appends the parameters (views into `path`) to `params`. When nothing matches but the path
  // with its final "/" removed (or one added) would, the answer is a redirect.
  RouteMatch Find(std::string_view method, std::string_view path,
                  std::vector<std::pair<std::string_view, std::string>>* params) const;

  // The methods that have a route for `path`, in the order they were first registered, appended
  // to `methods` as "GET, POST". Returns the first of those routes; nullptr when there is none.
  const Route* MatchAnyMethod(std::string_view path, std::string& methods) const;

 private:
  struct MethodTable {
    std::string method;
    std::deque<Route> routes;         // a deque keeps the addresses handed out stable
    bool any_trailing_slash = false;  // some pattern ends in "/"
  };

  const Route* Match(const MethodTable& table, std::string_view path,
                     std::vector<std::pair<std::string_view, std::string>>* params) const;

  std::vector<std::unique_ptr<MethodTable>> tables_;
};

// Percent-decodes a request path. Returns false on a "%" not followed by two hex digits.
bool DecodePath(std::string_view raw, std::string& out);

// Escapes a path for a URL: letters, digits, "-._~$&+,/:;=@" stay, every other byte becomes
// "%XX" (upper-case hex).
void AppendEscapedPath(std::string& out, std::string_view path);

// Escapes &, <, >, " and ' for HTML text and attributes.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Lexical path cleaning: repeated slashes collapse, "." segments vanish, ".." removes the
// segment before it; a final slash goes. "" cleans to ".", a rooted path never climbs above "/".
std::string CleanPath(std::string_view path);

// Where a trailing-slash redirect points.
struct RedirectTarget {
  std::string path;      // the corrected path, forwarded prefix included (for the debug line)
  std::string location;  // path URL-escaped, then "?" and the raw query when there is one
};

// `corrected_path` is the request path with its final "/" removed or added. A non-empty
// `forwarded_prefix` (X-Forwarded-Prefix) that does not clean to "." is cleaned, stripped of all
// but ASCII letters, digits, "/" and "-", and put in front; runs of "/" collapse to one.
RedirectTarget BuildRedirect(std::string_view corrected_path, std::string_view raw_query,
                             std::string_view forwarded_prefix);

}  // namespace tarnwick::web
