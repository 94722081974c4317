/*
 * Checks unpadded URL-safe base64 through three tables: round trips, input the decoder tolerates,
 * and input it refuses with an exact message. Together they fix which deviations are forgiven
 * (line breaks, leftover bits) and which are not (padding, other alphabets, a lone last
 * character).
 */
#include "utils/crypto/base64url.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::crypto {
namespace {

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60 (the last filled up with zero
  // bits), giving "-", "_" and "8". The row that starts with a zero byte passes its length, since
  // a plain literal would end there.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two characters that differ from the standard alphabet
      {std::string("\0\x10\x83", 3), "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, DecodingSkipsLineBreaksAndIgnoresLeftoverBits) {
  // "g" is 32 and "h" is 33: they differ in the lowest of the four bits that a single byte leaves
  // over, so both decode to "f".
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"Zm\r\n9v", "foo"}, {"\nZm9v\r", "foo"}, {"Zm9v\r\nYg\n", "foob"},
      {"Zh", "f"},    // "Zg" with a leftover bit set
      {"Zm9", "fo"},  // "Zm8" with a leftover bit set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, DecodingReportsTheFirstFaultFromTheLeft) {
  // Offsets count skipped line breaks too. A lone last character is reported at the final byte of
  // the text: "Zm9vY\r\n" has seven bytes, so the message says 6, although the "Y" is at 4.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"Zm9vYmFy=", "illegal base64 data at input byte 8"},
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm/v", "illegal base64 data at input byte 2"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Z!m=", "illegal base64 data at input byte 1"},
      {"Zm9\x80", "illegal base64 data at input byte 3"},
      // A single character over a multiple of four is refused at the end of the text.
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm\n9vY", "illegal base64 data at input byte 5"},
      {"Zm9vY\r\n", "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

}  // namespace
}  // namespace tarnwick::crypto
