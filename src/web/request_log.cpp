/*
 * Formats request-log entries as an aligned text line or as a JSON object, and supplies the
 * escaping, durations, colours and timestamps they need. Numbers are written backwards from the
 * end of a fixed buffer, so the helpers take an end pointer and return the new start. Both line
 * functions append to the caller's string and leave writing it to the caller. The only state kept
 * between calls is the per-thread cache in LogTimestamp.
 */
#include "web/request_log.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/log_format.h"
#include "base/utf8.h"

namespace tarnwick::web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Text wider than `width` is written whole, neither cut nor padded. "1.5µs" is six bytes but five
// columns, so a width of 13 adds eight spaces.
void AppendPadded(std::string& out, std::string_view text, std::size_t width, bool left) {
  std::size_t columns = 0;
  // Columns count characters, not bytes: skip UTF-8 continuation bytes (the micro sign).
  for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::size_t pad = columns < width ? width - columns : 0;
  if (!left) out.append(pad, ' ');
  out.append(text);
  if (left) out.append(pad, ' ');
}

// Writes the fraction of `value` below 10^precision into `buffer` (ending at `end`), trailing
// zeros and a bare point dropped; returns the new start and leaves the integer part in `value`.
char* FormatFraction(char* end, std::uint64_t& value, int precision) {
  // With `value` 1500 and `precision` 3, the two zeros are skipped, "5" and then "." are written,
  // and `value` is left at 1. For 2000 nothing is written and `value` becomes 2.
  char* start = end;
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    int digit = static_cast<int>(value % 10);
    printed = printed || digit != 0;
    if (printed) *--start = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (printed) *--start = '.';
  return start;
}

char* FormatInt(char* end, std::uint64_t value) {
  // The loop body runs before the test, so zero still yields one digit.
  char* start = end;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  return start;
}

// The longest form, "2562047h47m16.854775807s", fits with room to spare.
constexpr std::size_t kDurationBuffer = 40;

// Writes the duration backwards into the buffer that ends at `end`; returns where it starts.
char* FormatDuration(char* end, std::chrono::nanoseconds duration) {
  // Cuts 61.9 s down to 61 s, which prints as "1m1s". Exactly one minute needs no cut, having no
  // fraction.
  if (duration > std::chrono::minutes(1)) {
    duration = std::chrono::floor<std::chrono::seconds>(duration);
  }
  // A negative duration counts as zero and prints as "0s".
  std::uint64_t value = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  char* start = end;
  auto prepend = [&start](std::string_view text) {
    start -= text.size();
    text.copy(start, text.size());
  };
  if (value == 0) {
    prepend("0s");
    return start;
  }
  // Below a second one unit is enough. 1,234,000 ns falls in the "ms" case with precision 6: the
  // fraction gives ".234", 1 is left, and the text is "1.234ms".
  if (value < 1'000'000'000) {
    int precision = 0;
    if (value < 1'000) {
      prepend("ns");
    } else if (value < 1'000'000) {
      prepend("\u00b5s");
      precision = 3;
    } else {
      prepend("ms");
      precision = 6;
    }
    start = FormatFraction(start, value, precision);
    return FormatInt(start, value);
  }
  prepend("s");
  // Takes the nanoseconds off, leaving whole seconds in `value` for the steps below. 3723 s then
  // gives 3 s and 62 min, and 62 min gives 2 min and 1 h: "1h2m3s".
  start = FormatFraction(start, value, 9);
  start = FormatInt(start, value % 60);
  value /= 60;
  // Minutes are left out only when no minutes or hours remain. An hour still shows its zeros, as
  // in "1h0m0s".
  if (value > 0) {
    prepend("m");
    start = FormatInt(start, value % 60);
    value /= 60;
    if (value > 0) {
      prepend("h");
      start = FormatInt(start, value);
    }
  }
  return start;
}

// Non-ASCII code points that do not print: controls, separators other than the ASCII space,
// format characters, private use and non-characters. Unassigned code points are not listed; they
// pass as they are.
bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  // The table must stay sorted and free of overlaps: the search ends at the first range that
  // starts above the rune. U+00E9 passes the first two ranges and is accepted at the one starting
  // at 0x600.
  for (const Range& range : kHidden) {
    if (rune < range.first) return true;
    if (rune <= range.last) return false;
  }
  return true;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    std::size_t width = DecodeUtf8(text, 0, rune);
    // A width of zero marks a byte that does not decode. Only that byte is escaped and skipped, so
    // decoding resumes at the very next one and valid text after it is kept.
    if (width == 0) {
      auto byte = static_cast<unsigned char>(text[0]);
      AppendEscapedByte(out, byte);
      text.remove_prefix(1);
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, width));
    } else {
      switch (rune) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default: {
          int digits = 0;
          if (rune < 0x20 || rune == 0x7F) {
            out.append("\\x");
            digits = 2;
          } else if (rune < 0x10000) {
            out.append("\\u");
            digits = 4;
          } else {
            out.append("\\U");
            digits = 8;
          }
          // Writes the highest digit first. For U+200B, `digits` is 4, the shift runs 12, 8, 4, 0
          // and the digits are "200b".
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kLowerHexDigits[(rune >> shift) & 0xF]);
          }
        }
      }
    }
    text.remove_prefix(width);
  }
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  char buffer[kDurationBuffer];
  char* end = buffer + sizeof buffer;
  out.append(FormatDuration(end, duration), end);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

std::string_view StatusColor(int status) noexcept {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Takes 5xx and also any number outside 100 to 599.
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) noexcept {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // Other methods get the reset sequence, so they appear in the terminal's normal colours.
  return kReset;
}

void AppendLogLine(std::string& out, const LogEntry& entry, bool colors) {
  // Empty without colours, so the appends of `reset` below need no test of their own.
  std::string_view reset = colors ? kReset : std::string_view();
  out.append("[TARNWICK] ").append(entry.timestamp).append(" |");
  if (colors) out.append(StatusColor(entry.status));
  out.push_back(' ');
  char status[8];
  auto [status_end, ec] = std::to_chars(status, status + sizeof status, entry.status);
  AppendPadded(out, std::string_view(status, status_end), 3, false);
  out.push_back(' ');
  out.append(reset).append("| ");
  char duration[kDurationBuffer];
  char* duration_end = duration + sizeof duration;
  char* duration_start = FormatDuration(duration_end, entry.latency);
  AppendPadded(out, std::string_view(duration_start, duration_end), 13, false);
  out.append(" | ");
  AppendPadded(out, entry.client_ip, 15, false);
  out.append(" |");
  if (colors) out.append(MethodColor(entry.method));
  out.push_back(' ');
  AppendPadded(out, entry.method, 7, true);
  out.push_back(' ');
  out.append(reset).append(" \"");
  AppendEscaped(out, entry.path);
  if (!entry.raw_query.empty()) {
    out.push_back('?');
    AppendEscaped(out, entry.raw_query);
  }
  out.append("\"\n");
  if (entry.errors != nullptr) {
    std::size_t number = 0;
    for (const std::string& error : *entry.errors) {
      ++number;
      out.append("Error #");
      // Pads to two digits: "Error #01", then "Error #10" from the tenth on.
      if (number < 10) out.push_back('0');
      AppendDecimal(out, number);
      out.append(": ").append(error).push_back('\n');
    }
  }
}

void AppendJsonLogLine(std::string& out, const LogEntry& entry,
                       std::chrono::system_clock::time_point finished) {
  // Milliseconds with three decimals, from whole microseconds.
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(entry.latency).count());
  // The largest latency in microseconds has 16 digits, so with the point it fits easily.
  char duration[32];
  char* end = duration + sizeof duration;
  std::uint64_t value = static_cast<std::uint64_t>(micros);
  char* start = end;
  // Always writes three decimals, trailing zeros included, unlike FormatFraction. 1234 µs becomes
  // "1.234" and 5 µs becomes "0.005", its leading zero coming from FormatInt.
  for (int i = 0; i < 3; ++i) {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  *--start = '.';
  start = FormatInt(start, value);

  JsonLine line(out);
  line.Time(finished)
      .Number("status", entry.status)
      .Raw("duration_ms", std::string_view(start, end))
      .Text("client", entry.client_ip)
      .Text("method", entry.method)
      .Text("path", entry.path);
  if (!entry.raw_query.empty()) line.Text("query", entry.raw_query);
  // A request that matched no pattern gets a JSON null, not an empty text.
  if (entry.route.empty()) {
    line.Raw("route", "null");
  } else {
    line.Text("route", entry.route);
  }
  line.Text("request_id", entry.request_id)
      .Number("bytes_sent", static_cast<std::int64_t>(entry.bytes_sent));
  if (!entry.cause.empty()) line.Text("cause", entry.cause);
  if (entry.errors != nullptr && !entry.errors->empty()) {
    std::string errors = "[";
    for (const std::string& error : *entry.errors) {
      // Anything beyond the opening bracket means an element is already there, since even an empty
      // error adds its quotes.
      if (errors.size() > 1) errors.push_back(',');
      AppendJsonString(errors, error);
    }
    errors.push_back(']');
    line.Raw("errors", errors);
  }
  line.End();
}

std::string_view LogTimestamp(std::chrono::system_clock::time_point now) {
  struct Cache {
    // Stands for nothing cached yet, so a thread's first call formats the time.
    std::time_t second = -1;
    char text[32] = {};
    std::size_t length = 0;
  };
  thread_local Cache cache;
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  // Local-time conversion and formatting run only when the second changes. The new text overwrites
  // the old one in place, which is why an earlier view must not be kept across seconds.
  if (second != cache.second) {
    std::tm local{};
    localtime_r(&second, &local);
    cache.length = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d - %H:%M:%S", &local);
    cache.second = second;
  }
  return std::string_view(cache.text, cache.length);
}

bool StdoutWantsColors() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): read at start-up
  // An unset TERM counts as able to show colours; only "dumb" turns them off on a terminal.
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace tarnwick::web
