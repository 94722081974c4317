#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// How the process writes its own lines: the request log on standard output and the start-up,
// stop and failure lines on standard error. Text is the long-standing form; JSON writes one
// object per line, for log shippers.
enum class LogFormat { kText, kJson };

// Reads TARNWICK_LOG_FORMAT: "text" (also unset or empty) or "json". Any other value is recorded
// as a bad setting and leaves the format as it was. Called on the start-up thread only.
void InitLogFormatFromEnvironment();
void SetLogFormat(LogFormat format) noexcept;
[[nodiscard]] bool JsonLogs() noexcept;

// Appends `text` as a JSON string: '"' and '\' escaped, control characters as \n, \t or \u00XX,
// bytes that are not valid UTF-8 as U+FFFD, everything else as it is.
void AppendJsonString(std::string& out, std::string_view text);

// "2027-01-03T04:05:06.789+01:00": RFC 3339 in local time, with milliseconds and the offset.
// The part up to the second is cached per thread.
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when);

// One JSON object on one line, built field by field into `out`: {"a":"b","n":1}\n.
class JsonLine {
 public:
  explicit JsonLine(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;
  ~JsonLine() = default;

  JsonLine& Text(std::string_view name, std::string_view value);
  JsonLine& Number(std::string_view name, std::int64_t value);
  // A value that is JSON already (a number in a form of its own, null, an array).
  JsonLine& Raw(std::string_view name, std::string_view json);
  // "time" with AppendLogTime's form.
  JsonLine& Time(std::chrono::system_clock::time_point when);
  void End() { out_.append("}\n"); }

 private:
  void Name(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

}  // namespace tarnwick
