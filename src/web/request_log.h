#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::web {

// The pieces of one request-log line.
struct LogEntry {
  std::string_view timestamp;  // "2025/11/05 - 08:21:37", when the chain finished
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip;
  std::string_view method;
  std::string_view path;       // decoded
  std::string_view raw_query;  // shown after "?" when not empty
  const std::vector<std::string>* errors = nullptr;
  // For the JSON form only.
  std::string_view route{};  // the matched pattern ("/api/v1/todos/:id"); empty for none
  std::string_view request_id{};
  std::size_t bytes_sent = 0;  // status line, headers and body as written
  std::string_view cause{};    // the internal reason behind a fixed failure text
};

// Appends the whole line, error lines included:
// [TARNWICK] 2025/11/05 - 08:21:37 | 200 |     1.234ms |       127.0.0.1 | GET      "/path"
// With `colors`, the status and the method are wrapped in their terminal colours.
void AppendLogLine(std::string& out, const LogEntry& entry, bool colors);

// The same request as one JSON object on one line, `timestamp` unused and `finished` the time
// instead: {"time":"2025-11-05T08:21:37.412+01:00","status":200,"duration_ms":1.234,
// "client":"127.0.0.1","method":"GET","path":"/api/v1/todos/1","route":"/api/v1/todos/:id",
// "request_id":"...","bytes_sent":312}, with "query" when there is one, "cause" when one was
// recorded and "errors" as an array of texts when the text form would show error lines.
void AppendJsonLogLine(std::string& out, const LogEntry& entry,
                       std::chrono::system_clock::time_point finished);

// "0s", "512ns", "1.5µs", "12.3ms", "4.05s", "2m3.5s", "1h2m3s": the largest unit that keeps
// the value at least 1, up to nine decimals with trailing zeros dropped. Longer than a minute,
// the value is first cut down to whole seconds.
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);

// Appends `text` between double quotes: '"' and '\' get a backslash; \a \b \f \n \r \t \v;
// other control bytes, DEL and bytes outside valid UTF-8 as \xhh; characters that do not print
// (format, separator, private-use and non-characters) as \uhhhh or \Uhhhhhhhh; everything else
// as it is.
void AppendQuoted(std::string& out, std::string_view text);

// The same escaping without the quotes, for text that is not a line's quoted path (the
// debug-mode redirect line, the recovery handler's header block).
void AppendEscaped(std::string& out, std::string_view text);

// The terminal colours of the line; the reset is "\x1b[0m".
[[nodiscard]] std::string_view StatusColor(int status) noexcept;
[[nodiscard]] std::string_view MethodColor(std::string_view method) noexcept;

// "YYYY/MM/DD - HH:MM:SS" in local time. The text is cached per thread and second, so the view
// stays valid until the same thread asks for another second.
[[nodiscard]] std::string_view LogTimestamp(std::chrono::system_clock::time_point now);

// Whether standard output is a terminal and TERM is not "dumb".
[[nodiscard]] bool StdoutWantsColors();

}  // namespace tarnwick::web
