#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

// An instant together with the UTC offset in which it was reported.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;  // east of UTC

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads PostgreSQL's text form of timestamptz ("2025-01-02 03:04:05.12+07", "+05:30",
// "+05:53:28", " BC", years beyond 9999) and of timestamp without zone (offset zero).
[[nodiscard]] Result<DateTime> ParseDatabaseTime(std::string_view text);

// Reads an RFC 3339 text: date "T" time [fraction] ("Z" | sign hh:mm).
[[nodiscard]] Result<DateTime> ParseRfc3339(std::string_view text);

// Appends the RFC 3339 form, quoted as a JSON string: fraction only when non-zero with trailing
// zeros removed, "Z" for offset zero. Fails for a year outside 0..9999.
[[nodiscard]] Status AppendRfc3339Json(std::string& out, const DateTime& time);

}  // namespace tarnwick
