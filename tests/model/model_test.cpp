#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model/date_time.h"
#include "model/todo.h"
#include "model/user.h"

namespace tarnwick {
namespace {

std::string ToJson(const UserCredential& user) {
  std::string out;
  AppendJson(out, user);
  return out;
}

// The record written back, or the reading fault.
std::string ReadOutcome(std::string_view body, UserCredential& user) {
  const auto read = ReadJson(body, user);
  return read ? ToJson(user) : "fault " + read.error().message;
}

// The two prefixes keep apart a body that could not be read and a record that was read but could
// not be written, for example because of a year beyond 9999.
std::string ReadOutcome(std::string_view body, Todo& todo) {
  const auto read = ReadJson(body, todo);
  if (!read) return "fault " + read.error().message;
  std::string out;
  const auto written = AppendJson(out, todo);
  return written ? out : "write fault " + written.error().message;
}

TEST(UserCredentialTest, ReadsRequestBodies) {
  // The rows pin down lenient reading: a null body or null field leaves the value empty, unknown
  // keys are skipped with all they contain, and the last of two equal keys wins. Keys match
  // without regard to case, even with a long s (U+017F) in place of an s, and text after the first
  // complete value is ignored. An empty body is "EOF", but one cut off inside the object is
  // "unexpected EOF".
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"{}", R"({"username":"","role":""})"},
      {" null ", R"({"username":"","role":""})"},
      {R"({"id":"1","username":"ann","password":"pw","role":"admin"})",
       R"({"id":"1","username":"ann","password":"pw","role":"admin"})"},
      {R"({"USERNAME":"ann","Password":"pw","extra":{"a":[1,{"b":null}]},"n":7})",
       R"({"username":"ann","password":"pw","role":""})"},
      {"{\"u\\u017fername\":\"ann\",\"pa\xc5\xbf\xc5\xbfword\":\"pw\"}",
       R"({"username":"ann","password":"pw","role":""})"},
      {R"({"role":"user","role":"admin","username":null})", R"({"username":"","role":"admin"})"},
      {R"({"username":"ann"} and then {"more": )", R"({"username":"ann","role":""})"},
      {R"({"username":"a\u003cb\n"})", R"({"username":"a\u003cb\n","role":""})"},
      {"", "fault EOF"},
      {"{", "fault unexpected EOF"},
      {"{x", "fault invalid character 'x' looking for beginning of object key string"},
      {"[]", "fault json: cannot unmarshal array into a value of type UserCredential"},
      {R"("ann")", "fault json: cannot unmarshal string into a value of type UserCredential"},
      {"7", "fault json: cannot unmarshal number into a value of type UserCredential"},
      {"true", "fault json: cannot unmarshal bool into a value of type UserCredential"},
      {R"({"username":7})",
       "fault json: cannot unmarshal number into field UserCredential.username of type string"},
      {R"({"Id":{"a":1}})",
       "fault json: cannot unmarshal object into field UserCredential.id of type string"},
      // The first wrong type is the one reported, after the whole body has been read...
      {R"({"id":42,"role":true,"username":"ann"})",
       "fault json: cannot unmarshal number into field UserCredential.id of type string"},
      // ...but a syntax fault anywhere in the value outranks it.
      {R"({"id":42,"role":"x",})",
       "fault invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh record for each row keeps values of an earlier body from showing up in a later
    // result.
    UserCredential user;
    EXPECT_EQ(ReadOutcome(c.body, user), c.want);
  }
}

TEST(UserCredentialTest, WritesKeysInFieldOrderLeavingOutEmptyIdAndPassword) {
  // Only id and password are dropped when empty; username and role are written even as empty
  // strings, which the second record shows.
  EXPECT_EQ(ToJson({.Id = "", .Username = "ann", .Password = "", .Role = "user"}),
            R"({"username":"ann","role":"user"})");
  EXPECT_EQ(ToJson({.Id = "3", .Username = "", .Password = "$2a$10$x", .Role = ""}),
            R"({"id":"3","username":"","password":"$2a$10$x","role":""})");

  const std::vector<UserCredential> users = {
      {.Id = "1", .Username = "a", .Password = "", .Role = "admin"},
      {.Id = "2", .Username = "b&c", .Password = "", .Role = "user"}};
  std::string out;
  // The list form applies the same rules to each element, and the ampersand in "b&c" is written as
  // an escape.
  AppendJson(out, users);
  EXPECT_EQ(out, R"([{"id":"1","username":"a","role":"admin"},)"
                 R"({"id":"2","username":"b\u0026c","role":"user"}])");
}

TEST(TodoTest, ReadsRequestBodies) {
  constexpr std::string_view kEmpty =
      R"({"id":"","title":"","description":"","completed":false,"user_id":"",)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})";
  // Faults have a rank. Broken syntax anywhere wins, then a bad time, which ends the reading at
  // once, and last a wrong type in a text or flag field, which is only remembered. So with title
  // true and created_at 5 the reported field is created_at, although title comes first.
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"{}", std::string(kEmpty)},
      {R"({"completed":null,"created_at":null})", std::string(kEmpty)},
      {R"({"Title":"t","description":"d","completed":true,"user_id":"7","ID":"9"})",
       R"({"id":"9","title":"t","description":"d","completed":true,"user_id":"7",)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {R"({"created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05.5-03:30"})",
       R"({"id":"","title":"","description":"","completed":false,"user_id":"",)"
       R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05.5-03:30"})"},
      {R"({"user_id":7})",
       "fault json: cannot unmarshal number into field Todo.user_id of type string"},
      {R"({"completed":"true"})",
       "fault json: cannot unmarshal string into field Todo.completed of type bool"},
      {R"({"created_at":"2024-01-02 03:04:05"})",
       R"(fault parsing time "2024-01-02 03:04:05" as RFC 3339: )"
       "expected 'T' between the date and the time"},
      // A malformed time fails at once and so outranks an earlier wrong type.
      {R"({"user_id":7,"updated_at":"2024-01-02T03:04:05"})",
       R"(fault parsing time "2024-01-02T03:04:05" as RFC 3339: )"
       "expected the UTC offset, 'Z' or +hh:mm or -hh:mm"},
      {R"({"title":true,"created_at":5})",
       "fault json: cannot unmarshal number into field Todo.created_at of type time (an RFC "
       "3339 string)"},
      // The syntax of the whole value is checked before any time is read.
      {R"({"created_at":"2024-01-02 03:04:05",})",
       "fault invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Todo todo;
    EXPECT_EQ(ReadOutcome(c.body, todo), c.want);
  }
}

TEST(TodoTest, WritesAllKeysAndNullForAnEmptyList) {
  // 120'000'000 nanoseconds must come out as ".12" with the trailing zeros cut, and 7 * 3600
  // seconds as "+07:00".
  const DateTime created{.year = 2025,
                         .month = 1,
                         .day = 2,
                         .hour = 3,
                         .minute = 4,
                         .second = 5,
                         .nanosecond = 120'000'000,
                         .offset_seconds = 7 * 3600};
  // Fraction and offset are left out here, which gives a time without decimals that ends in "Z".
  const DateTime updated{
      .year = 2025, .month = 11, .day = 5, .hour = 8, .minute = 21, .second = 37};
  std::vector<Todo> todos(2);
  todos[0] = {.ID = "1",
              .Title = "a<b&c",
              .Description = "line\nbreak",
              .Completed = true,
              .UserID = "7",
              .CreatedAt = created,
              .UpdatedAt = updated};
  // Only the ID is set, so the second element shows what each untouched field looks like in a
  // list.
  todos[1].ID = "2";
  std::string out;
  ASSERT_TRUE(AppendJson(out, todos));
  EXPECT_EQ(out,
            R"([{"id":"1","title":"a\u003cb\u0026c","description":"line\nbreak","completed":true,)"
            R"("user_id":"7","created_at":"2025-01-02T03:04:05.12+07:00",)"
            R"("updated_at":"2025-11-05T08:21:37Z"},)"
            R"({"id":"2","title":"","description":"","completed":false,"user_id":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}])");

  out.clear();
  // A list without elements is written as null, not as [], so readers of this output must accept
  // null for a list.
  ASSERT_TRUE(AppendJson(out, std::span<const Todo>()));
  EXPECT_EQ(out, "null");

  Todo far_future = todos[1];
  far_future.CreatedAt = created;
  far_future.CreatedAt->year = 10000;
  const Todo both[] = {todos[0], far_future};
  out.clear();
  // The first element is good and the second has a five-digit year: one time that cannot be
  // written fails the whole list. What is left in out after that is not checked.
  const auto written = AppendJson(out, both);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "cannot write time in RFC 3339: year 10000 is outside the range 0 to 9999");
}

// The RFC 3339 text of a time, or the fault of reading or writing it.
std::string AsRfc3339(const Result<DateTime>& time) {
  if (!time) return "fault " + time.error().message;
  std::string out;
  // The writer adds the surrounding quotes itself, so expected texts for successful times include
  // them.
  const auto written = AppendRfc3339Json(out, *time);
  return written ? out : "write fault " + written.error().message;
}

TEST(DateTimeTest, ReadsDatabaseTimes) {
  // Reading accepts years that the JSON form cannot hold, so "12025" and 5 BC get through the
  // parser and fail only in the writer, hence "write fault". A BC year maps to 1 minus its number:
  // 5 BC is -4 and has a 29 February, while 4 BC is -3 and has none. An "AD" suffix is refused, as
  // is a 'T' between date and time.
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"2025-01-02 03:04:05.12+07", R"("2025-01-02T03:04:05.12+07:00")"},
      {"2025-01-02 03:04:05+00", R"("2025-01-02T03:04:05Z")"},
      {"2025-01-02 03:04:05.000001+05:30", R"("2025-01-02T03:04:05.000001+05:30")"},
      {"2024-02-29 23:59:59.5-03:30", R"("2024-02-29T23:59:59.5-03:30")"},
      // Offsets with seconds are written to the minute.
      {"1890-01-01 00:00:00+05:53:28", R"("1890-01-01T00:00:00+05:53")"},
      // Without a zone the time is UTC.
      {"2025-01-02 03:04:05.123456", R"("2025-01-02T03:04:05.123456Z")"},
      // 1 BC is year 0; 5 BC (year -4) is a leap year.
      {"0001-12-31 00:00:00+00 BC", R"("0000-12-31T00:00:00Z")"},
      {"0005-02-29 00:00:00+00 BC",
       "write fault cannot write time in RFC 3339: year -4 is "
       "outside the range 0 to 9999"},
      {"12025-01-02 03:04:05+00",
       "write fault cannot write time in RFC 3339: year 12025 is "
       "outside the range 0 to 9999"},
      {"infinity",
       R"(fault cannot read database time "infinity": expected a year of four digits or more)"},
      {"2025-01-02T03:04:05+00",
       R"(fault cannot read database time "2025-01-02T03:04:05+00": expected the time of day )"
       "as hh:mm:ss after a blank"},
      {"2023-02-29 00:00:00",
       R"(fault cannot read database time "2023-02-29 00:00:00": day out of range)"},
      {"0004-02-29 00:00:00 BC",
       R"(fault cannot read database time "0004-02-29 00:00:00 BC": day out of range)"},
      {"2025-13-01 00:00:00+00",
       R"(fault cannot read database time "2025-13-01 00:00:00+00": month out of range)"},
      {"2025-01-02 03:04:05+07 AD",
       R"(fault cannot read database time "2025-01-02 03:04:05+07 AD": unexpected text after )"
       "the time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsRfc3339(ParseDatabaseTime(c.text)), c.want);
  }
  // The written form drops the seconds of an offset, so this one is checked in the parsed value.
  // The hour is zero, so the minus must apply to minutes and seconds as well: -(25 * 60 + 21) =
  // -1521.
  const auto lmt = ParseDatabaseTime("1890-01-01 00:00:00-00:25:21");
  ASSERT_TRUE(lmt);
  EXPECT_EQ(lmt->offset_seconds, -(25 * 60 + 21));
}

TEST(DateTimeTest, ReadsRfc3339) {
  // Digits past the ninth are cut, not rounded: ".1000000009" becomes ".1", where rounding would
  // give ".100000001". An offset of "-00:00" counts as zero and is written as "Z". The format is
  // taken strictly: lower-case 't' and 'z', a comma before the fraction, an offset without a colon
  // and second 60 are all refused.
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", R"("2024-01-02T03:04:05Z")"},
      {"2024-02-29T23:59:59.123456789+23:59", R"("2024-02-29T23:59:59.123456789+23:59")"},
      {"2000-01-01T00:00:00.1000000009-00:00", R"("2000-01-01T00:00:00.1Z")"},
      {"0000-01-01T00:00:00.000Z", R"("0000-01-01T00:00:00Z")"},
      {"2024-01-02 03:04:05Z", "expected 'T' between the date and the time"},
      {"2024-01-02t03:04:05Z", "expected 'T' between the date and the time"},
      {"2024-01-02T03:04:05z", "expected the UTC offset, 'Z' or +hh:mm or -hh:mm"},
      {"2024-01-02T03:04:05", "expected the UTC offset, 'Z' or +hh:mm or -hh:mm"},
      {"2024-01-02T03:04:05+0530", "expected the UTC offset as hh:mm after its sign"},
      {"2024-01-02T03:04:05+24:00", "UTC offset hour out of range"},
      {"2024-01-02T03:04:05-05:60", "UTC offset minute out of range"},
      {"2024-01-02T03:04:05.Z", "expected digits after the decimal point"},
      {"2024-01-02T03:04:05,5Z", "expected the UTC offset, 'Z' or +hh:mm or -hh:mm"},
      {"2024-01-02T03:04:05Z ", "unexpected text after the UTC offset"},
      {"24-01-02T03:04:05Z", "expected a four-digit year"},
      {"2024-1-02T03:04:05Z", "expected the date as YYYY-MM-DD"},
      {"2024-01-02T3:04:05Z", "expected the time of day as hh:mm:ss"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = ParseRfc3339(c.text);
    // A leading quote marks an expected JSON text; otherwise the column holds just the cause, and
    // the common start of the message with the input is added below.
    if (c.want.starts_with('"')) {
      EXPECT_EQ(AsRfc3339(time), c.want);
    } else {
      EXPECT_EQ(AsRfc3339(time),
                "fault parsing time \"" + std::string(c.text) + "\" as RFC 3339: " + c.want);
    }
  }
}

TEST(DateTimeTest, WritesFractionsTrimmedAndOffsetsToTheMinute) {
  // One nanosecond needs all nine digits, while half a second needs one. "Z" is used only when the
  // offset is exactly zero: 59 seconds lose their seconds and give "+00:00".
  const struct {
    std::int32_t nanosecond;
    std::int32_t offset_seconds;
    std::string_view want;
  } cases[] = {
      {0, 0, R"("2025-01-02T03:04:05Z")"},
      {1, 0, R"("2025-01-02T03:04:05.000000001Z")"},
      {500'000'000, 3600, R"("2025-01-02T03:04:05.5+01:00")"},
      {123'456'000, -(9 * 3600 + 30 * 60), R"("2025-01-02T03:04:05.123456-09:30")"},
      {0, 59, R"("2025-01-02T03:04:05+00:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const DateTime time{.year = 2025,
                        .month = 1,
                        .day = 2,
                        .hour = 3,
                        .minute = 4,
                        .second = 5,
                        .nanosecond = c.nanosecond,
                        .offset_seconds = c.offset_seconds};
    // The plain time converts to a successful Result here, so the helper's read fault branch
    // cannot be taken and only the writer is tested.
    EXPECT_EQ(AsRfc3339(time), c.want);
  }
}

}  // namespace
}  // namespace tarnwick
