#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tarnwick::web {

// One file of a web root, held in memory with the header lines of its answer.
struct StaticFile {
  std::string body;
  std::string_view content_type;
  // "Cache-Control", "Content-Security-Policy" and "X-Content-Type-Options" lines, each ending
  // in "\r\n".
  std::string headers;
};

// The files of a web root, read once at start-up and only looked up afterwards: a request can
// reach nothing but what is in the table, so no path it names ever touches the file system.
class StaticFiles {
 public:
  // Reads every regular file under `root`. Names starting with "." are skipped with everything
  // below them; a symbolic link is followed only when it leads to a regular file inside the
  // root, and never into a directory. Files whose path falls under one of `excluded_prefixes`
  // ("/api/v1": the prefix itself or anything below it) are left out. Fails when `root` is not
  // a readable directory, a file cannot be read, or the files hold more than `max_bytes`.
  [[nodiscard]] static Result<StaticFiles> Load(std::string_view root, std::uint64_t max_bytes,
                                                std::span<const std::string> excluded_prefixes);

  // The file for a decoded request path ("/" is "/index.html"); nullptr when there is none.
  [[nodiscard]] const StaticFile* Find(std::string_view path) const;

  [[nodiscard]] std::size_t Count() const noexcept { return files_.size(); }
  [[nodiscard]] std::uint64_t Bytes() const noexcept { return bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, StaticFile, Hash, std::equal_to<>> files_;
  std::uint64_t bytes_ = 0;
};

// The content type a file is served with, from its name's extension.
[[nodiscard]] std::string_view ContentTypeFor(std::string_view name);

// The web root named by TARNWICK_WEB_ROOT, bounded by TARNWICK_WEB_ROOT_MAX_BYTES; nothing when
// the setting is unset. The error names the setting.
[[nodiscard]] Result<std::optional<StaticFiles>> StaticFilesFromEnvironment(
    std::span<const std::string> excluded_prefixes);

}  // namespace tarnwick::web
