/*
 * Reads a directory tree into memory once and answers lookups from the resulting table. Load walks
 * the root, filters entries, and stores each file's body under its "/"-separated path relative to
 * the root, together with a content type and ready-made header lines. Find is then a plain hash
 * lookup. StaticFilesFromEnvironment takes the root and the size limit from settings and hands
 * both to Load. A failed load yields an error, not a partly filled table.
 */
#include "web/static_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/ascii.h"
#include "base/setting.h"

namespace tarnwick::web {
namespace {

namespace fs = std::filesystem;

// 64 MiB, for all bodies together.
constexpr std::uint64_t kDefaultMaxBytes = 64u << 20;

// The page may load only what its own origin serves, may not be framed, and can neither move its
// base nor post forms elsewhere: an injected tag cannot reach another site.
constexpr std::string_view kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; object-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// The bundler names the files under assets/ by their content, so a name never changes meaning;
// everything else (index.html above all) is asked for again each time.
constexpr std::string_view kHashedPrefix = "/assets/";
constexpr std::string_view kImmutable = "Cache-Control: public, max-age=31536000, immutable\r\n";
constexpr std::string_view kRevalidate = "Cache-Control: no-cache\r\n";

// The prefix must end at a segment border: "/api/v1" covers "/api/v1" and "/api/v1/users" but not
// "/api/v10". A prefix of slashes alone trims to nothing and covers every key, since keys begin
// with "/".
bool UnderPrefix(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Compares whole path components, not characters: "/srv/web2/a" is not inside "/srv/web". Both
// paths must be canonical, or a ".." or a link could make the answer wrong. The root itself does
// not count as inside.
bool Inside(const fs::path& root, const fs::path& target) {
  auto [root_end, target_end] =
      std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return root_end == root.end() && target_end != target.end();
}

Result<std::string> ReadWhole(const fs::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string body(size, '\0');
  if (in) in.read(body.data(), static_cast<std::streamsize>(size));
  // A file that shrank since its size was taken fails the read; one that grew still has a byte to
  // peek at. Either way the body would not be the whole file.
  if (!in || in.peek() != std::char_traits<char>::eof()) {
    return Fail(path.string() + ": cannot be read whole (changed while being read?)");
  }
  return body;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::size_t dot = name.rfind('.');
  // A dot before the last "/" belongs to a directory, so "/v1.2/readme" gets the default type.
  // Only the last extension counts: "app.js.map" is looked up as ".map".
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (EqualsIgnoreCase(extension, known)) return type;
    }
  }
  return "application/octet-stream";
}

Result<StaticFiles> StaticFiles::Load(std::string_view root_text, std::uint64_t max_bytes,
                                      std::span<const std::string> excluded_prefixes) {
  std::error_code ec;
  // Links in the root's own path are resolved here, so that Inside can compare it with the
  // canonical link targets below.
  const fs::path root = fs::canonical(fs::path(root_text), ec);
  if (ec) return Fail(std::string(root_text) + ": " + ec.message());
  if (!fs::is_directory(root, ec)) return Fail(std::string(root_text) + ": not a directory");

  StaticFiles files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    fs::file_status status = entry.symlink_status(ec);
    if (ec) break;
    if (path.filename().native().starts_with('.')) {
      // Without this the walk would still descend into the hidden directory and load its files.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    fs::path source = path;
    if (fs::is_symlink(status)) {
      source = fs::canonical(path, ec);
      if (ec || !Inside(root, source)) {
        // A link that is broken or leads out of the root is skipped, not treated as a failure of
        // the walk.
        ec.clear();
        continue;
      }
      status = fs::status(source, ec);
      if (ec) break;
    }
    if (!fs::is_regular_file(status)) continue;

    // Built from the entry's own path, not from `source`, so a linked file is served under the
    // link's name.
    std::string key = "/" + path.lexically_relative(root).generic_string();
    if (std::any_of(excluded_prefixes.begin(), excluded_prefixes.end(),
                    [&](const std::string& prefix) { return UnderPrefix(key, prefix); })) {
      continue;
    }
    std::uint64_t size = fs::file_size(source, ec);
    if (ec) break;
    // Subtracting avoids the overflow that adding the sizes could cause, and bytes_ never exceeds
    // max_bytes, so it cannot wrap. With a limit of 100 and 70 used, a file of 30 fits and one of
    // 31 fails. The check comes before the body is allocated.
    if (size > max_bytes - files.bytes_) {
      return Fail(std::string(root_text) + ": its files hold more than " +
                  std::to_string(max_bytes) + " bytes");
    }
    auto body = ReadWhole(source, size);
    if (!body) return Fail(std::move(body).error());
    files.bytes_ += size;

    StaticFile file;
    file.body = std::move(*body);
    file.content_type = ContentTypeFor(key);
    file.headers = key.starts_with(kHashedPrefix) ? kImmutable : kRevalidate;
    file.headers.append(kSecurityHeaders);
    files.files_.emplace(std::move(key), std::move(file));
  }
  // Reached after a failed step of the walk as well as at its end; without this check a partial
  // table would pass for a complete one.
  if (ec) return Fail(std::string(root_text) + ": " + ec.message());
  return files;
}

// Only "/" is mapped to an index page; "/docs/" is looked up as it stands. The pointer refers into
// the table and is valid only while this object's entries live.
const StaticFile* StaticFiles::Find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

Result<std::optional<StaticFiles>> StaticFilesFromEnvironment(
    std::span<const std::string> excluded_prefixes) {
  auto root = SettingText("TARNWICK_WEB_ROOT");
  // An unset or empty root is a success without files, distinct from a root that fails to load.
  if (!root || root->empty()) return std::optional<StaticFiles>();
  std::uint64_t max_bytes =
      PositiveSetting<std::uint64_t>("TARNWICK_WEB_ROOT_MAX_BYTES").value_or(kDefaultMaxBytes);
  auto files = StaticFiles::Load(*root, max_bytes, excluded_prefixes);
  if (!files) return Fail(WrapError("TARNWICK_WEB_ROOT", std::move(files).error()));
  return std::optional<StaticFiles>(std::move(*files));
}

}  // namespace tarnwick::web
