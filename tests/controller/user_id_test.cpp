/*
 * Runs a table of path texts through UserIdFromPath and compares the ids, covering signs, leading
 * zeros, malformed text and both ends of the 64-bit range.
 */
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "controller/user_controller.h"

namespace tarnwick {
namespace {

TEST(UserIdFromPath, ReadsSigned64BitDecimalAndKeepsLow32Bits) {
  struct Case {
    std::string_view text;
    std::uint32_t id;
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1, and -1 has all of them set, giving
  // 4294967295. Malformed text gives 0, the same id as 4294967296.
  const Case cases[] = {
      {"1", 1},
      {"+1", 1},
      {"0001", 1},
      {"4294967295", 4294967295U},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-1", 4294967295U},
      {"-4294967295", 1},
      {"abc", 0},
      {"1.5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1_000", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"9223372036854775807", 4294967295U},
      {"9223372036854775808", 4294967295U},   // saturates at the largest value
      {"99999999999999999999", 4294967295U},  // twenty nines
      {"-9223372036854775808", 0},            // the smallest value
      {"-99999999999999999999", 0},           // saturates at the smallest value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UserIdFromPath(c.text), c.id);
  }
}

}  // namespace
}  // namespace tarnwick
