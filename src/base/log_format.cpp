/*
 * Holds the process-wide choice between text and JSON logs and produces the pieces of a JSON log
 * line. JsonLine appends its fields to the caller's string: each field method first calls Name for
 * the comma and the key, then adds the value, and End closes the object. Values given to Text are
 * escaped by AppendJsonString, while Raw copies its value unchanged.
 */
#include "base/log_format.h"

#include <atomic>
#include <ctime>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/setting.h"
#include "base/utf8.h"

namespace tarnwick {
namespace {

std::atomic<LogFormat> current_format{LogFormat::kText};

void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

void InitLogFormatFromEnvironment() {
  auto text = SettingText("TARNWICK_LOG_FORMAT");
  if (!text || text->empty() || *text == "text") {
    SetLogFormat(LogFormat::kText);
  } else if (*text == "json") {
    SetLogFormat(LogFormat::kJson);
  } else {
    ReportBadSetting("TARNWICK_LOG_FORMAT", *text, "text or json");
  }
}

void SetLogFormat(LogFormat format) noexcept {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  current_format.store(format, std::memory_order_relaxed);
}

bool JsonLogs() noexcept {
  return current_format.load(std::memory_order_relaxed) == LogFormat::kJson;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        // Only the bad byte is consumed, so what follows is read afresh: 0xC3 followed by "("
        // becomes one replacement character and then "(".
        out.append(kReplacementCharacter);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append("\\u00");
      AppendHexByte(out, byte);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point when) {
  struct Cache {
    std::time_t second = -1;
    char date_time[24] = {};  // "2027-01-03T04:05:06"
    std::size_t date_time_length = 0;
    char offset[8] = {};  // "+01:00"
  };
  // One cache per thread needs no lock, and lines logged within the same second skip localtime_r
  // and strftime.
  thread_local Cache cache;
  const auto since_epoch = when.time_since_epoch();
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cache.second) {
    std::tm local{};
    localtime_r(&second, &local);
    cache.date_time_length =
        std::strftime(cache.date_time, sizeof cache.date_time, "%Y-%m-%dT%H:%M:%S", &local);
    const long east = local.tm_gmtoff;
    // The sign is split off first, since remainders of a negative number would not give digits. An
    // offset of -12600 seconds becomes 210 minutes, 210 / 60 = 3 and 210 % 60 = 30, hence
    // "-03:30".
    const long minutes = (east < 0 ? -east : east) / 60;
    cache.offset[0] = east < 0 ? '-' : '+';
    cache.offset[1] = static_cast<char>('0' + minutes / 60 / 10 % 10);
    cache.offset[2] = static_cast<char>('0' + minutes / 60 % 10);
    cache.offset[3] = ':';
    cache.offset[4] = static_cast<char>('0' + minutes % 60 / 10);
    cache.offset[5] = static_cast<char>('0' + minutes % 10);
    cache.second = second;
  }
  out.append(cache.date_time, cache.date_time_length);
  out.push_back('.');
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  const int ms = static_cast<int>(millis < 0 ? millis + 1000 : millis);
  // 789 is written as 789 / 100 = 7 and then 89; 5 comes out as "005".
  out.push_back(static_cast<char>('0' + ms / 100));
  AppendTwoDigits(out, ms % 100);
  out.append(cache.offset, 6);
}

void JsonLine::Name(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('"');
  // The name is copied without escaping, so it must hold no quote, backslash or control character.
  out_.append(name);
  out_.append("\":");
}

JsonLine& JsonLine::Text(std::string_view name, std::string_view value) {
  Name(name);
  AppendJsonString(out_, value);
  return *this;
}

JsonLine& JsonLine::Number(std::string_view name, std::int64_t value) {
  Name(name);
  AppendDecimal(out_, value);
  return *this;
}

JsonLine& JsonLine::Raw(std::string_view name, std::string_view json) {
  Name(name);
  out_.append(json);
  return *this;
}

JsonLine& JsonLine::Time(std::chrono::system_clock::time_point when) {
  Name("time");
  out_.push_back('"');
  AppendLogTime(out_, when);
  out_.push_back('"');
  return *this;
}

}  // namespace tarnwick
