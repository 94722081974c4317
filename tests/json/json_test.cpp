/*
 * Pins down the exact results of the JSON reader and writer, mostly through tables of input and
 * expected text. The syntax checks come first, since they hand back either the accepted value or a
 * fault message, and the decoding cases pass through one of them before a Reader sees the text.
 * Further tests walk a nested document in reading order, match names, judge numbers against the
 * range of a double and escape text for output. Fault messages are compared word for word, so a
 * changed wording fails here.
 */
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::json {
namespace {

// Either the value text a check accepts, or the fault it reports.
std::string Outcome(const Result<std::string_view>& result) {
  // Folding both results into one string lets a single table mix accepted values with faults.
  return result ? "value " + std::string(*result) : "fault " + result.error().message;
}

TEST(CheckFirstValueTest, ReportsFaultsAndIgnoresWhatFollowsTheValue) {
  // Blank input gives "EOF", input that stops inside a value gives "unexpected EOF", and otherwise
  // the fault names the offending byte and the place in the grammar. In "[01]" the zero already
  // ends the number, so the 1 is met where a comma or bracket is due and is reported as "after
  // array element".
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"", "fault EOF"},
      {" \r\n\t ", "fault EOF"},
      {"{", "fault unexpected EOF"},
      {R"({"a":)", "fault unexpected EOF"},
      {R"("abc\)", "fault unexpected EOF"},
      {"[1, tr", "fault unexpected EOF"},
      {"-", "fault unexpected EOF"},
      {"1.", "fault unexpected EOF"},
      {"{x", "fault invalid character 'x' looking for beginning of object key string"},
      {R"({"a":1,})", "fault invalid character '}' looking for beginning of object key string"},
      {"x", "fault invalid character 'x' looking for beginning of value"},
      {"[1,]", "fault invalid character ']' looking for beginning of value"},
      {"'a'", R"(fault invalid character '\'' looking for beginning of value)"},
      {R"({"a" 1})", "fault invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(fault invalid character '"' after object key:value pair)"},
      {"[1 2]", "fault invalid character '2' after array element"},
      {"[01]", "fault invalid character '1' after array element"},
      {"\"a\nb\"", R"(fault invalid character '\n' in string literal)"},
      {"\"a\x01\"", R"(fault invalid character '\x01' in string literal)"},
      {R"("\x")", "fault invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(fault invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "fault invalid character 'a' in numeric literal"},
      {"1.e5", "fault invalid character 'e' after decimal point in numeric literal"},
      {"[1e+x]", "fault invalid character 'x' in exponent of numeric literal"},
      {"trUe", "fault invalid character 'U' in literal true (expecting 'u')"},
      {"falze", "fault invalid character 'z' in literal false (expecting 's')"},
      {"nul!", "fault invalid character '!' in literal null (expecting 'l')"},
      {"\xe9", "fault invalid character '\xc3\xa9' looking for beginning of value"},
      // The first value is checked whole, but nothing after it is looked at.
      {R"( {"a":[1,{"b":null}]} trailing {)", R"(value {"a":[1,{"b":null}]})"},
      {"{}}", "value {}"},
      {"123abc", "value 123"},
      {"nullx", "value null"},
      {R"("s"x)", R"(value "s")"},
      {"-0.5e+3", "value -0.5e+3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Outcome(CheckFirstValue(c.body)), c.want);
  }
}

TEST(CheckWholeTextTest, RequiresExactlyOneValue) {
  // Unlike CheckFirstValue, blank and cut-off input share one message, and anything but white
  // space after the value is a fault: "12x" fails here, while "123abc" above yields 123. The
  // accepted value comes back without the white space around it.
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"", "fault unexpected end of JSON input"},
      {"  ", "fault unexpected end of JSON input"},
      {"{", "fault unexpected end of JSON input"},
      {R"({"a":"b)", "fault unexpected end of JSON input"},
      {"[1", "fault unexpected end of JSON input"},
      // A value cut inside a literal, a number or an escape ends inside the value too.
      {"tr", "fault unexpected end of JSON input"},
      {"-", "fault unexpected end of JSON input"},
      {"[1.", "fault unexpected end of JSON input"},
      {"1e", "fault unexpected end of JSON input"},
      {R"("\)", "fault unexpected end of JSON input"},
      {R"("\u00)", "fault unexpected end of JSON input"},
      {"{} x", "fault invalid character 'x' after top-level value"},
      {"12x", "fault invalid character 'x' after top-level value"},
      {"{x", "fault invalid character 'x' looking for beginning of object key string"},
      {" \n{} \t", "value {}"},
      {"123", "value 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Outcome(CheckWholeText(c.text)), c.want);
  }
}

TEST(CheckFirstValueTest, LimitsNesting) {
  // Depth 10000 is the last one accepted. In the second input nothing is ever closed, yet the
  // fault is about depth and not about the end of input, so the limit applies at the 10001st
  // bracket itself.
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(CheckFirstValue(deepest));
  EXPECT_EQ(Outcome(CheckFirstValue(std::string(10001, '['))),
            "fault invalid character '[' exceeded max depth");
}

TEST(QuoteByteTest, ShowsBytesAsFaultsDo) {
  const struct {
    unsigned char byte;
    std::string_view want;
  } cases[] = {
      {'\'', R"('\'')"},    {'"', R"('"')"},       {'\\', R"('\\')"},     {'x', "'x'"},
      {'\n', R"('\n')"},    {'\t', R"('\t')"},     {'\r', R"('\r')"},     {0x01, R"('\x01')"},
      {0x7F, R"('\x7f')"},  {0x80, R"('\u0080')"}, {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"},
      {0xE9, "'\xc3\xa9'"}, {0xFF, "'\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    // Cast so that the trace prints a number and not a raw, perhaps unprintable, character.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(QuoteByte(c.byte), c.want);
  }
}

TEST(ReaderTest, DecodesStrings) {
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200
  // = 0x1f600, four bytes in UTF-8. The invalid sequences near the end are a cut-off one, an
  // overlong one, an encoded surrogate and one above U+10FFFF; each of their bytes is replaced
  // separately, so four bad bytes give four U+FFFD.
  const struct {
    std::string_view json;
    std::string_view want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/\b\f\n\r\t")", "q\"b\\s/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\u0000")", std::string_view("\xc3\xa9\xe2\x82\xac\0", 6)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; the escape after a lone high one is read on its own.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      // Valid UTF-8 passes; every invalid byte becomes one U+FFFD.
      {"\"\xc3\xa9\xe2\x80\xa8\"", "\xc3\xa9\xe2\x80\xa8"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Shows that the syntax check lets invalid UTF-8 through, which leaves its replacement to
    // ReadString.
    ASSERT_TRUE(CheckWholeText(c.json));
    Reader reader(c.json);
    // Leftover text proves that ReadString replaces the content and does not append to it.
    std::string decoded = "old content";
    reader.ReadString(decoded);
    EXPECT_EQ(decoded, c.want);
  }
}

TEST(ReaderTest, WalksNestedValues) {
  constexpr std::string_view kJson =
      R"( { "n" : -1.5e3 , "s\u0021" : "a\nb" , "skip" : {"x":[1,"]}",{}]} ,)"
      R"( "list" : [ true , false , null , "r\u0061w" ] , "empty":[] } )";
  Reader reader(kJson);
  ASSERT_EQ(reader.Peek(), Kind::kObject);
  reader.EnterObject();

  EXPECT_EQ(reader.NextKey(), "n");
  EXPECT_EQ(reader.Peek(), Kind::kNumber);
  EXPECT_EQ(reader.ReadNumber(), "-1.5e3");

  EXPECT_EQ(reader.NextKey(), "s!");
  std::string text;
  reader.ReadString(text);
  EXPECT_EQ(text, "a\nb");

  EXPECT_EQ(reader.NextKey(), "skip");
  // The skipped object holds the string "]}", whose brackets must not be taken for the end of the
  // array or the object.
  EXPECT_EQ(reader.Skip(), R"({"x":[1,"]}",{}]})");

  EXPECT_EQ(reader.NextKey(), "list");
  ASSERT_EQ(reader.Peek(), Kind::kArray);
  reader.EnterArray();
  std::vector<std::string> seen;
  while (reader.NextElement()) {
    // Each element is consumed by the call that fits its kind before NextElement is asked again;
    // null has no value to read, so Skip steps over it.
    const Kind kind = reader.Peek();
    seen.emplace_back(KindName(kind));
    if (kind == Kind::kBool) seen.back() += reader.ReadBool() ? ":true" : ":false";
    if (kind == Kind::kString) seen.back() += ":" + std::string(reader.ReadRawString());
    if (kind == Kind::kNull) reader.Skip();
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"bool:true", "bool:false", "null", R"(string:r\u0061w)"}));

  EXPECT_EQ(reader.NextKey(), "empty");
  reader.EnterArray();
  // The false answer also moves past the closing bracket, so the next NextKey meets the end of the
  // object.
  EXPECT_FALSE(reader.NextElement());
  EXPECT_EQ(reader.NextKey(), std::nullopt);
}

TEST(FindNameTest, PrefersExactMatchesThenFoldsCase) {
  // Two names differ only in case. "Role" matches index 1 exactly, though index 0 would match when
  // folded; "ROLE" matches neither exactly and takes the first folded match, 0.
  constexpr std::string_view kNames[] = {"role", "Role", "kind", "pass"};
  const struct {
    std::string_view key;
    std::optional<std::size_t> want;
  } cases[] = {
      {"Role", 1},
      {"role", 0},
      {"ROLE", 0},
      {"KiNd", 2},
      {"\xe2\x84\xaaind", 2},     // Kelvin sign for k
      {"pa\xc5\xbf\xc5\xbf", 3},  // long s for s
      {"\xe2\x84\xaa"
       "ass",
       std::nullopt},                 // the Kelvin sign is no s
      {"k\xc4\xb0nd", std::nullopt},  // dotted capital I is no i
      {"kin", std::nullopt},
      {"kinds", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FindName(c.key, kNames), c.want);
  }
}

TEST(NumberTest, ParsesWithinTheDoubleRange) {
  // The value decides, not the exponent alone: 12345e305 is 1.2345e309, above the largest double
  // of about 1.8e308, though 1e305 would fit. Numbers too small for a double become 0 without a
  // fault.
  const struct {
    std::string_view literal;
    std::string want;
  } cases[] = {
      {"-12.5e1", "value -125"},
      {"1e-400", "value 0"},
      {"0.0001e-330", "value 0"},
      {"1e400", R"(fault parsing "1e400": value out of range)"},
      {"-0.00001e314", R"(fault parsing "-0.00001e314": value out of range)"},
      {"12345e305", R"(fault parsing "12345e305": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto number = ParseNumber(c.literal);
    EXPECT_EQ(number ? "value " + (std::ostringstream() << *number).str()
                     : "fault " + number.error().message,
              c.want);
  }
  // Keys and strings that look like numbers are passed over, and the first offender is returned as
  // it was written, so 4e400 is not reached.
  EXPECT_EQ(FindOutOfRangeNumber(R"({"1e400":"2e400","a":[1,-3e400,4e400]})"), "-3e400");
  EXPECT_EQ(FindOutOfRangeNumber(R"([1e308,1e-999,"1e999"])"), std::nullopt);

  for (std::string_view valid : {"0", "-0", "12", "1.5", "1e5", "-1.5E+3", "0.0e-0"}) {
    EXPECT_TRUE(IsValidNumber(valid)) << valid;
  }
  // The whole text must be one JSON number: no leading zero, plus sign, surrounding blank or bare
  // decimal point.
  for (std::string_view invalid : {"", "-", "01", "1.", ".5", "1e", "+1", " 1", "1 ", "0x10"}) {
    EXPECT_FALSE(IsValidNumber(invalid)) << invalid;
  }
}

TEST(WriterTest, EscapesStrings) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text/path", R"("plain text/path")"},
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"line\nfeed\r\t\b\f", R"("line\nfeed\r\t\b\f")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text already in the buffer must survive, since AppendString only adds to it.
    std::string out = "prefix:";
    AppendString(out, c.text);
    EXPECT_EQ(out, "prefix:" + std::string(c.want));
  }
}

TEST(WriterTest, WritesSingleKeyObjects) {
  std::string out;
  AppendSingleKeyObject(out, "err", "todo with id 7 not found");
  EXPECT_EQ(out, R"({"err":"todo with id 7 not found"})");
  out.clear();
  AppendSingleKeyObject(out, "message", "<ok>");
  // The value goes through the same escaping as any other string.
  EXPECT_EQ(out, R"({"message":"\u003cok\u003e"})");
}

}  // namespace
}  // namespace tarnwick::json
