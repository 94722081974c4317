/*
 * Runs ReadIdempotencyKey over header values at the edges of what it accepts: quotes, length,
 * blanks, control and non-ASCII bytes.
 */
#include "controller/idempotency_key.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(IdempotencyKey, TakesQuotedOrBareVisibleAsciiUpTo255) {
  struct Case {
    std::string value;
    std::optional<std::string_view> key;
  };
  // The row with a NUL gives its length, 3, because a plain literal would end at "a" and be
  // accepted.
  const Case cases[] = {
      {"8e03978e-40d5-43e8-bc93-6894a57f9324", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
      {"\"8e03978e-40d5\"", "8e03978e-40d5"},  // a structured-field string
      {"k", "k"},
      {std::string(255, 'a'), std::string_view("a")},  // checked by length below
      {std::string(256, 'a'), std::nullopt},
      {"\"\"", std::nullopt},
      {"\"", std::nullopt},
      {"a b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\tb", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto key = ReadIdempotencyKey(c.value);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    // The table's "a" only marks this row as accepted; a view of the temporary 255-byte string
    // would dangle, so the key is compared with the input instead.
    if (c.value.size() == 255) {
      EXPECT_EQ(*key, c.value);
    } else if (key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

}  // namespace
}  // namespace tarnwick
