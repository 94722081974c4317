/*
 * Keeps one route table per method and finds a request's route by scanning that table and
 * comparing the path segment by segment. Patterns and paths are split by the same helper, so a
 * final "/" becomes an empty last segment on both sides, and "/a" and "/a/" are different routes.
 * When no route fits as is, the lookup retries with the final slash removed or added and reports a
 * redirect; BuildRedirect then turns the corrected path into a Location value. The path and HTML
 * helpers keep no state between calls.
 */
#include "web/router.h"

#include <algorithm>
#include <memory>

#include "base/hex.h"

namespace tarnwick::web {
namespace {

// Calls `visit(segment)` for each "/"-separated segment after the leading "/"; stops early when
// `visit` returns false. Returns the number of segments visited.
template <class Visit>
std::size_t ForEachSegment(std::string_view path, Visit&& visit) {
  std::size_t count = 0;
  // Index 0 is taken to be "/", so callers reject an empty path first: substr(1) on it would
  // throw. "/a//b/" yields "a", "", "b" and "", four segments; "/" yields a single empty one.
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++count;
    if (!visit(segment)) return count;
    if (end == std::string_view::npos) return count;
    start = end + 1;
  }
}

// `index` counts the pattern segments used so far. A path with too many segments stops at the
// bounds check; one with too few passes every visit and is caught by the final comparison:
// "/users" against "/users/:id" ends with index 1 of 2. A parameter refuses an empty segment, so
// "/users/" does not match there either.
bool SegmentsMatch(const Route& route, std::string_view path) {
  const auto& segments = route.segments;
  std::size_t index = 0;
  bool ok = true;
  ForEachSegment(path, [&](std::string_view segment) {
    if (index >= segments.size()) return ok = false;
    const Route::Segment& expected = segments[index++];
    ok = expected.is_param ? !segment.empty() : segment == expected.text;
    return ok;
  });
  return ok && index == segments.size();
}

// A literal segment outranks a parameter at the first position where two matching routes differ.
bool Outranks(const Route& candidate, const Route& best) {
  // Both routes have matched the same path and so have equally many segments, which makes `i` a
  // valid index into `best` too.
  for (std::size_t i = 0; i < candidate.segments.size(); ++i) {
    bool a = candidate.segments[i].is_param;
    bool b = best.segments[i].is_param;
    if (a != b) return !a;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" is not in the set, so a literal percent sign in a decoded path is escaped as "%25" and
// decodes back to itself.
bool KeepInUrlPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void CollapseSlashes(std::string& path) {
  // std::unique keeps the first "/" of each run and only shifts the rest forward; the erase drops
  // the leftover tail.
  auto last =
      std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; });
  path.erase(last, path.end());
}

}  // namespace

const Route* Router::Add(std::string_view method, std::string_view pattern,
                         std::vector<HandlerFunc> handlers, std::string& error) {
  if (pattern.empty() || pattern.front() != '/') {
    error = "path must begin with '/' in path '" + std::string(pattern) + "'";
    return nullptr;
  }
  Route route;
  route.method = method;
  route.pattern = pattern;
  route.handlers = std::move(handlers);
  ForEachSegment(pattern, [&](std::string_view segment) {
    bool is_param = !segment.empty() && segment.front() == ':';
    if (is_param) segment.remove_prefix(1);
    route.segments.push_back({std::string(segment), is_param});
    return true;
  });
  // A bare ":" was split into a parameter with an empty name. It is refused here, before any table
  // is created or changed.
  for (const auto& segment : route.segments) {
    if (segment.is_param && segment.text.empty()) {
      error = "wildcards must be named with a non-empty name in path '" + route.pattern + "'";
      return nullptr;
    }
  }

  auto table = std::find_if(tables_.begin(), tables_.end(),
                            [&](const auto& t) { return t->method == method; });
  if (table == tables_.end()) {
    tables_.push_back(std::make_unique<MethodTable>());
    tables_.back()->method = method;
    // push_back may have moved the vector's storage, so the iterator from the search is replaced
    // by one to the new last element.
    table = tables_.end() - 1;
  }
  // Parameter names do not count in the comparison: "/users/:id" and "/users/:name" match the same
  // paths, so the second is refused. This also means two routes matching one path always differ in
  // where a parameter stands, which Outranks needs to pick a winner.
  for (const Route& existing : (*table)->routes) {
    bool same_shape =
        existing.segments.size() == route.segments.size() &&
        std::equal(existing.segments.begin(), existing.segments.end(), route.segments.begin(),
                   [](const auto& a, const auto& b) {
                     return a.is_param == b.is_param && (a.is_param || a.text == b.text);
                   });
    if (same_shape) {
      error = "handlers are already registered for path '" + route.pattern + "'";
      return nullptr;
    }
  }
  if (pattern.back() == '/') (*table)->any_trailing_slash = true;
  (*table)->routes.push_back(std::move(route));
  return &(*table)->routes.back();
}

const Route* Router::Match(const MethodTable& table, std::string_view path,
                           std::vector<std::pair<std::string_view, std::string>>* params) const {
  const Route* best = nullptr;
  for (const Route& route : table.routes) {
    // Every route is tried, so the winner does not depend on registration order: "/users/me" beats
    // "/users/:id" for the path "/users/me" whichever was added first.
    if (SegmentsMatch(route, path) && (best == nullptr || Outranks(route, *best))) best = &route;
  }
  // The path is walked a second time for the winner alone, so routes that matched but lost leave
  // nothing in `params`. Each name is a view into the stored route's text and each value is a
  // copied string; the names must not outlive the router.
  if (best != nullptr && params != nullptr) {
    std::size_t index = 0;
    ForEachSegment(path, [&](std::string_view segment) {
      const Route::Segment& expected = best->segments[index++];
      if (expected.is_param) params->emplace_back(expected.text, segment);
      return true;
    });
  }
  return best;
}

RouteMatch Router::Find(std::string_view method, std::string_view path,
                        std::vector<std::pair<std::string_view, std::string>>* params) const {
  RouteMatch result;
  if (path.empty() || path.front() != '/') return result;
  auto table = std::find_if(tables_.begin(), tables_.end(),
                            [&](const auto& t) { return t->method == method; });
  if (table == tables_.end()) return result;
  if (const Route* route = Match(**table, path, params)) {
    result.kind = RouteMatch::Kind::kFound;
    result.route = route;
    return result;
  }
  // The size check keeps "/" from being cut to an empty path, which ForEachSegment cannot take.
  // The retries pass no `params`, so a redirect leaves the caller's list untouched, and
  // `result.route` stays null.
  if (path.size() > 1 && path.back() == '/' &&
      Match(**table, path.substr(0, path.size() - 1), nullptr) != nullptr) {
    result.kind = RouteMatch::Kind::kRedirect;
    result.strip_slash = true;
    return result;
  }
  // Only patterns ending in "/" can match the path with a "/" added; skipping the copy otherwise
  // keeps the not-found answer free of allocations.
  if ((*table)->any_trailing_slash && path.back() != '/') {
    std::string longer(path);
    longer.push_back('/');
    if (Match(**table, longer, nullptr) != nullptr) {
      result.kind = RouteMatch::Kind::kRedirect;
      result.strip_slash = false;
    }
  }
  return result;
}

const Route* Router::MatchAnyMethod(std::string_view path, std::string& methods) const {
  const Route* first = nullptr;
  if (path.empty() || path.front() != '/') return first;
  for (const auto& table : tables_) {
    const Route* route = Match(*table, path, nullptr);
    if (route == nullptr) continue;
    // The separator depends on `first`, not on whether `methods` is empty, so text the caller
    // already put there gets no comma after it.
    if (first != nullptr) methods.append(", ");
    methods.append(table->method);
    if (first == nullptr) first = route;
  }
  return first;
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". "+" stays as it is, and "%2F" becomes
// a "/" that later splits segments like any other. On failure `out` holds what was decoded before
// the bad escape.
bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie within the input: for "%4" i + 2 is 2 and the size is 2, so it fails,
    // while "%41" has size 3 and passes.
    if (i + 2 >= raw.size()) return false;
    int high = HexValue(raw[i + 1]);
    int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  for (char c : path) {
    // char may be signed; going through unsigned char keeps bytes from 0x80 up in the range 128 to
    // 255.
    auto byte = static_cast<unsigned char>(c);
    if (KeepInUrlPath(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      AppendHexByte(out, byte, kUpperHexDigits);
    }
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Splits at "/" and uses `kept` as a stack: "/a/./b//../c/" keeps a, then b, drops b at "..",
// keeps c and gives "/a/c". The entries are views into `path`; the result is a fresh string.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // nothing
    } else if (segment == "..") {
      // A relative path keeps leading ".." segments, as nothing is left to remove: "../../x" stays
      // as it is. In a rooted path they vanish, so "/.." gives "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
    } else {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  if (rooted) cleaned.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(kept[i]);
  }
  if (cleaned.empty()) cleaned.push_back('.');
  return cleaned;
}

RedirectTarget BuildRedirect(std::string_view corrected_path, std::string_view raw_query,
                             std::string_view forwarded_prefix) {
  RedirectTarget target;
  std::string prefix = CleanPath(forwarded_prefix);
  if (prefix != ".") {
    std::erase_if(prefix, [](char c) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '-';
      return !keep;
    });
    target.path = std::move(prefix);
    target.path.push_back('/');
  }
  // With the prefix "/api/v1.0/" and the path "/users", cleaning gives "/api/v1.0", filtering
  // "/api/v10", and joining "/api/v10//users", which collapses to "/api/v10/users".
  target.path.append(corrected_path);
  // Runs without a prefix too, and before escaping: a Location starting with "//" would be read by
  // browsers as naming another host. The raw query is added afterwards, so its slashes and escapes
  // stay untouched.
  CollapseSlashes(target.path);
  AppendEscapedPath(target.location, target.path);
  if (!raw_query.empty()) target.location.append("?").append(raw_query);
  return target;
}

}  // namespace tarnwick::web
