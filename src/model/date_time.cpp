#include "model/date_time.h"

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <optional>

#include "json/reader.h"

namespace tarnwick {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Walks a text from left to right; every read either consumes what it asked for or leaves the
// position where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool Take(std::string_view literal) {
    if (!Rest().starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
  }

  // Exactly `count` digits.
  std::optional<int> Digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos_; i < pos_ + count; ++i) {
      if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
      value = value * 10 + (text_[i] - '0');
    }
    pos_ += count;
    return value;
  }

  // `min_count` digits or more, at most `max_count`, as many as stand there.
  std::optional<int> DigitRun(std::size_t min_count, std::size_t max_count) {
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < max_count && text_[end] >= '0' && text_[end] <= '9') {
      ++end;
    }
    if (end - pos_ < min_count) return std::nullopt;
    return Digits(end - pos_);
  }

  // A fraction of a second after its ".": one digit or more; digits beyond the ninth are read but
  // do not count.
  std::optional<std::int32_t> Fraction() {
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    if (end == pos_) return std::nullopt;
    std::int32_t nanoseconds = 0;
    for (std::size_t i = 0; i < 9; ++i) {
      nanoseconds = nanoseconds * 10 + (pos_ + i < end ? text_[pos_ + i] - '0' : 0);
    }
    pos_ = end;
    return nanoseconds;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The checks every reading of a calendar time shares; returns what is wrong, or nothing.
std::optional<std::string_view> CheckRanges(const DateTime& time) {
  if (time.month < 1 || time.month > 12) return "month out of range";
  if (time.day < 1 || time.day > DaysInMonth(time.year, time.month)) return "day out of range";
  if (time.hour > 23) return "hour out of range";
  if (time.minute > 59) return "minute out of range";
  if (time.second > 59) return "second out of range";
  return std::nullopt;
}

// Writes the lowest `width` decimal digits of `value`, zero-padded, and moves `p` past them.
// `value` is never negative here: the writer checks every field's range first.
template <std::integral Integer>
void WriteDigits(char*& p, Integer value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += width;
}

}  // namespace

Result<DateTime> ParseDatabaseTime(std::string_view text) {
  const auto fail = [text](std::string_view reason) {
    std::string message = "cannot read database time ";
    message.append(json::QuoteText(text)).append(": ").append(reason);
    return Fail(std::move(message));
  };
  Cursor cursor(text);
  DateTime time;
  // Years beyond 9999 come with more digits; the database's range ends in year 294276.
  const auto year = cursor.DigitRun(4, 6);
  if (!year) return fail("expected a year of four digits or more");
  time.year = *year;
  const auto month = cursor.Take('-') ? cursor.Digits(2) : std::nullopt;
  const auto day = month && cursor.Take('-') ? cursor.Digits(2) : std::nullopt;
  if (!day) return fail("expected the date as year-mm-dd");
  time.month = *month;
  time.day = *day;
  const auto hour = cursor.Take(' ') ? cursor.Digits(2) : std::nullopt;
  const auto minute = hour && cursor.Take(':') ? cursor.Digits(2) : std::nullopt;
  const auto second = minute && cursor.Take(':') ? cursor.Digits(2) : std::nullopt;
  if (!second) return fail("expected the time of day as hh:mm:ss after a blank");
  time.hour = *hour;
  time.minute = *minute;
  time.second = *second;
  if (cursor.Take('.')) {
    const auto fraction = cursor.Fraction();
    if (!fraction) return fail("expected digits after the decimal point");
    time.nanosecond = *fraction;
  }
  // The zone comes as +hh, +hh:mm or +hh:mm:ss; without one (timestamp without time zone) the
  // time is taken as UTC.
  const bool east = cursor.Take('+');
  if (east || cursor.Take('-')) {
    const auto offset_hours = cursor.Digits(2);
    if (!offset_hours) return fail("expected the UTC offset as hh[:mm[:ss]]");
    int offset = *offset_hours * 3600;
    if (cursor.Take(':')) {
      const auto offset_minutes = cursor.Digits(2);
      if (!offset_minutes || *offset_minutes > 59) return fail("bad minutes in the UTC offset");
      offset += *offset_minutes * 60;
      if (cursor.Take(':')) {
        const auto offset_seconds = cursor.Digits(2);
        if (!offset_seconds || *offset_seconds > 59) return fail("bad seconds in the UTC offset");
        offset += *offset_seconds;
      }
    }
    time.offset_seconds = east ? offset : -offset;
  }
  // Years before the common era: 1 BC is year 0 and 2 BC year -1, so that the leap years keep
  // their four-year rhythm.
  if (cursor.Take(" BC")) {
    if (time.year == 0) return fail("there is no year 0 BC");
    time.year = 1 - time.year;
  }
  if (!cursor.AtEnd()) return fail("unexpected text after the time");
  if (const auto wrong = CheckRanges(time)) return fail(*wrong);
  return time;
}

Result<DateTime> ParseRfc3339(std::string_view text) {
  const auto fail = [text](std::string_view reason) {
    std::string message = "parsing time ";
    message.append(json::QuoteText(text)).append(" as RFC 3339: ").append(reason);
    return Fail(std::move(message));
  };
  Cursor cursor(text);
  DateTime time;
  const auto year = cursor.Digits(4);
  if (!year) return fail("expected a four-digit year");
  const auto month = cursor.Take('-') ? cursor.Digits(2) : std::nullopt;
  const auto day = month && cursor.Take('-') ? cursor.Digits(2) : std::nullopt;
  if (!day) return fail("expected the date as YYYY-MM-DD");
  if (!cursor.Take('T')) return fail("expected 'T' between the date and the time");
  const auto hour = cursor.Digits(2);
  const auto minute = hour && cursor.Take(':') ? cursor.Digits(2) : std::nullopt;
  const auto second = minute && cursor.Take(':') ? cursor.Digits(2) : std::nullopt;
  if (!second) return fail("expected the time of day as hh:mm:ss");
  time.year = *year;
  time.month = *month;
  time.day = *day;
  time.hour = *hour;
  time.minute = *minute;
  time.second = *second;
  if (cursor.Take('.')) {
    const auto fraction = cursor.Fraction();
    if (!fraction) return fail("expected digits after the decimal point");
    time.nanosecond = *fraction;
  }
  if (!cursor.Take('Z')) {
    const bool east = cursor.Take('+');
    if (!east && !cursor.Take('-')) return fail("expected the UTC offset, 'Z' or +hh:mm or -hh:mm");
    const auto offset_hours = cursor.Digits(2);
    const auto offset_minutes = offset_hours && cursor.Take(':') ? cursor.Digits(2) : std::nullopt;
    if (!offset_minutes) return fail("expected the UTC offset as hh:mm after its sign");
    if (*offset_hours > 23) return fail("UTC offset hour out of range");
    if (*offset_minutes > 59) return fail("UTC offset minute out of range");
    const int offset = *offset_hours * 3600 + *offset_minutes * 60;
    time.offset_seconds = east ? offset : -offset;
  }
  if (!cursor.AtEnd()) return fail("unexpected text after the UTC offset");
  if (const auto wrong = CheckRanges(time)) return fail(*wrong);
  return time;
}

Status AppendRfc3339Json(std::string& out, const DateTime& time) {
  if (time.year < 0 || time.year > 9999) {
    return Fail("cannot write time in RFC 3339: year " + std::to_string(time.year) +
                " is outside the range 0 to 9999");
  }
  const int offset = std::abs(time.offset_seconds);
  if (offset >= 24 * 3600) return Fail("cannot write time in RFC 3339: UTC offset beyond 23:59");
  // Formatted on the stack and appended at once: times make up much of a todo list.
  char text[48];
  char* p = text;
  *p++ = '"';
  WriteDigits(p, time.year, 4);
  *p++ = '-';
  WriteDigits(p, time.month, 2);
  *p++ = '-';
  WriteDigits(p, time.day, 2);
  *p++ = 'T';
  WriteDigits(p, time.hour, 2);
  *p++ = ':';
  WriteDigits(p, time.minute, 2);
  *p++ = ':';
  WriteDigits(p, time.second, 2);
  if (time.nanosecond != 0) {
    unsigned fraction = static_cast<unsigned>(time.nanosecond) % 1'000'000'000;
    int width = 9;
    while (fraction % 10 == 0 && width > 1) {
      fraction /= 10;
      --width;
    }
    *p++ = '.';
    WriteDigits(p, fraction, width);
  }
  if (time.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    // RFC 3339 offsets stop at minutes. The database reports seconds only for historical local
    // mean times; dropping them is the nearest form the format can express.
    *p++ = time.offset_seconds > 0 ? '+' : '-';
    WriteDigits(p, offset / 3600, 2);
    *p++ = ':';
    WriteDigits(p, offset % 3600 / 60, 2);
  }
  *p++ = '"';
  out.append(text, p);
  return {};
}

}  // namespace tarnwick
