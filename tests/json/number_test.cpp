#include "json/number.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/pull_reader.h"

namespace tarnwick::json {
namespace {

// The one number scanner serves the syntax check (fault places), the reader (where a number
// ends inside a value) and IsValidNumber (nothing may follow); each reads `end` differently.
TEST(ScanNumberTest, EndsWhereTheGrammarEnds) {
  const struct {
    std::string_view text;
    std::size_t start;
    std::size_t end;
    std::string_view fault;
  } cases[] = {
      {"[12.5e-3,", 1, 8, ""},
      {R"({"n":-0.5E+3})", 5, 12, ""},
      {"-01", 0, 2, ""},  // a leading zero ends the integer part
      {"0x10", 0, 1, ""},
      {"1ee", 0, 2, "in exponent of numeric literal"},
      {"1e+", 0, 3, "in exponent of numeric literal"},  // cut short: end == size
      {"7.]", 0, 2, "after decimal point in numeric literal"},
      {"--1", 0, 1, "in numeric literal"},
      {"+1", 0, 0, "in numeric literal"},
      {".5", 0, 0, "in numeric literal"},
      {"", 0, 0, "in numeric literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NumberScan scan = ScanNumber(c.text, c.start);
    EXPECT_EQ(scan.end, c.end);
    EXPECT_EQ(scan.fault, c.fault);
  }
}

// Skip() steps over scalars by their grammar; a number or literal before a closing bracket or a
// comma must end exactly there, or the element after it is lost.
TEST(ReaderTest, SkipsScalars) {
  Reader reader(R"([-0.5E+3,true,false,null,0,"s\"",12e-1])");
  reader.EnterArray();
  std::vector<std::string> skipped;
  while (reader.NextElement()) skipped.emplace_back(reader.Skip());
  EXPECT_EQ(skipped, (std::vector<std::string>{"-0.5E+3", "true", "false", "null", "0", R"("s\"")",
                                               "12e-1"}));
}

TEST(NumberTest, FindsOutOfRangeNumbersOnlyOutsideStrings) {
  EXPECT_EQ(FindOutOfRangeNumber(R"({"a\"1e999":1E+400})"), "1E+400");
  EXPECT_EQ(FindOutOfRangeNumber(R"([0,-0.0,2E-999,"\\",-1e309])"), "-1e309");
  EXPECT_EQ(FindOutOfRangeNumber(R"({"a":[true,null,1.7976931348623157e308]})"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::json
