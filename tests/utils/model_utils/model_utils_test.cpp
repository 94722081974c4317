/*
 * Checks the JSON side of a token against literal text: encoding claims, decoding them, and
 * reading the alg name from a header. The encoding test feeds its own output back to the decoder,
 * so the two are also held to each other. The other tests are tables of input and expected result,
 * and their error texts are compared in full, so a reworded message fails here.
 */
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "utils/model_utils/jwt_model.h"

namespace tarnwick {
namespace {

// Ties the claims by reference so that two sets compare with ==. A claim not listed here is left
// out of each comparison below, so a new one has to be added.
auto Fields(const JwtPayloadClaims& c) {
  return std::tie(c.Issuer, c.Subject, c.Audience, c.ExpiresAt, c.NotBefore, c.IssuedAt, c.ID,
                  c.UserId, c.Role);
}

TEST(EncodeClaimsTest, WritesSetClaimsInOrderAndAlwaysUserIdAndRole) {
  JwtPayloadClaims issued;
  issued.Issuer = "Brindlecap";
  issued.ExpiresAt = 1700003600;
  issued.UserId = "7";
  issued.Role = "admin";
  EXPECT_EQ(EncodeClaims(issued),
            R"({"iss":"Brindlecap","exp":1700003600,"UserId":"7","Role":"admin"})");

  EXPECT_EQ(EncodeClaims(JwtPayloadClaims{}), R"({"UserId":"","Role":""})");

  JwtPayloadClaims full;
  full.Issuer = "i";
  full.Subject = "s";
  full.Audience = {"a", "<b>"};
  full.ExpiresAt = std::numeric_limits<NumericDate>::max();
  full.NotBefore = -2;
  // Zero is a set value and is written as "iat":0, unlike the unset dates in the cases above,
  // which are left out.
  full.IssuedAt = 0;
  full.ID = "j\n";
  full.UserId = "u&";
  full.Role = "r";
  const std::string encoded = EncodeClaims(full);
  EXPECT_EQ(encoded,
            R"({"iss":"i","sub":"s","aud":["a","\u003cb\u003e"],"exp":9223372036854775807,)"
            R"("nbf":-2,"iat":0,"jti":"j\n","UserId":"u\u0026","Role":"r"})");

  const auto decoded = DecodeClaims(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(Fields(*decoded), Fields(full));
}

TEST(DecodeClaimsTest, ReadsClaims) {
  const auto claims = [](auto fill) {
    JwtPayloadClaims c;
    fill(c);
    return c;
  };
  const struct {
    std::string_view json;
    JwtPayloadClaims want;
  } cases[] = {
      {"null", {}},
      {" {} ", {}},
      {R"({"ISS":"x","userid":"7","Role":"admin","ROLE":"user","Role":"guest","other":[1e400]})",
       claims([](auto& c) {
         // Names match in any letter case and the last one wins: Role goes from admin to user,
         // through ROLE, and ends as guest. The out-of-range number is no fault inside an unknown
         // claim.
         c.Issuer = "x";
         c.UserId = "7";
         c.Role = "guest";
       })},
      {R"({"iss":"x","iss":null,"sub":"s","jti":"j"})", claims([](auto& c) {
         c.Issuer = "x";
         c.Subject = "s";
         c.ID = "j";
       })},
      {R"({"aud":"one"})", claims([](auto& c) { c.Audience = {"one"}; })},
      {R"({"aud":["a","b"],"aud":null})", claims([](auto& c) {
         // A null leaves an earlier audience in place, while the empty list in the next row
         // replaces it.
         c.Audience = {"a", "b"};
       })},
      {R"({"aud":["a"],"aud":[]})", {}},
      {R"({"exp":1700000000.9,"nbf":"-1.5","iat":1e-400})", claims([](auto& c) {
         // Dates round down, not towards zero: 1700000000.9 loses its fraction and -1.5 becomes
         // -2. A number too small for a double, 1e-400, reads as 0.
         c.ExpiresAt = 1700000000;
         c.NotBefore = -2;
         c.IssuedAt = 0;
       })},
      {R"({"exp":5,"exp":null,"nbf":1e300,"iat":-1e300})", claims([](auto& c) {
         // Dates beyond the 64-bit range are clamped to its ends. A null date, unlike a null text
         // claim, clears the earlier value, so exp is expected unset.
         c.NotBefore = std::numeric_limits<NumericDate>::max();
         c.IssuedAt = std::numeric_limits<NumericDate>::min();
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = DecodeClaims(c.json);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Fields(*got), Fields(c.want));
  }
}

TEST(DecodeClaimsTest, DescribesFaults) {
  // A number too large for a double is a fault in aud or in a date, quoted or not. In the row with
  // two mistyped text claims the first is reported, under the field's own spelling and not the
  // input's userid.
  const struct {
    std::string_view json;
    std::string_view want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"iss":"a")", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {R"({"iss":"a"} x)", "invalid character 'x' after top-level value"},
      // The whole segment is checked before any claim is typed.
      {R"({"exp":true,)", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into a value of type JwtPayloadClaims"},
      {"7", "json: cannot unmarshal number into a value of type JwtPayloadClaims"},
      {R"({"aud":7})", "invalid type for claim"},
      {R"({"aud":["a",null]})", "invalid type for claim"},
      {R"({"aud":{"a":"b"}})", "invalid type for claim"},
      {R"({"aud":[1e400]})", "json: cannot unmarshal number 1e400 into a value of type double"},
      {R"({"exp":true})",
       "could not parse NumericData: json: cannot unmarshal bool into a value of type number"},
      {R"({"nbf":{}})",
       "could not parse NumericData: json: cannot unmarshal object into a value of type number"},
      {R"({"iat":"soon"})", R"(could not parse NumericData: json: invalid number literal "soon")"},
      {R"({"exp":" 1"})", R"(could not parse NumericData: json: invalid number literal " 1")"},
      {R"({"exp":1e400})",
       R"(could not convert json number value to float: parsing "1e400": value out of range)"},
      {R"({"exp":"-1e400"})",
       R"(could not convert json number value to float: parsing "-1e400": value out of range)"},
      {R"({"iss":7})",
       "json: cannot unmarshal number into field JwtPayloadClaims.iss of type string"},
      {R"({"userid":[],"Role":true})",
       "json: cannot unmarshal array into field JwtPayloadClaims.UserId of type string"},
      // A text claim of the wrong type is reported only when nothing else failed.
      {R"({"Role":1,"aud":2})", "invalid type for claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = DecodeClaims(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// The name alg must match exactly, unlike claim names, and its last occurrence decides whatever
// its type: HS256 then null gives no alg, 5 then HS512 gives HS512.
TEST(DecodeHeaderAlgTest, ReturnsAlgOnlyWhenItIsAString) {
  const struct {
    std::string_view json;
    std::string want;
  } cases[] = {
      {R"({"alg":"HS256","typ":"JWT"})", "alg HS256"},
      {R"( {"typ":"JWT","alg":"none"} )", "alg none"},
      {"null", "no alg"},
      {R"({"typ":"JWT"})", "no alg"},
      {R"({"ALG":"HS256"})", "no alg"},
      {R"({"alg":["HS256"]})", "no alg"},
      {R"({"alg":"HS256","alg":null})", "no alg"},
      {R"({"alg":5,"alg":"HS512"})", "alg HS512"},
      {"", "fault unexpected end of JSON input"},
      {R"({"alg":"HS256"}.)", "fault invalid character '.' after top-level value"},
      {R"({"alg":HS256})", "fault invalid character 'H' looking for beginning of value"},
      {"[]", "fault json: cannot unmarshal array into a value of type object"},
      {R"("HS256")", "fault json: cannot unmarshal string into a value of type object"},
      {R"({"alg":"HS256","x":{"y":[-2e400]}})",
       "fault json: cannot unmarshal number -2e400 into a value of type double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = DecodeHeaderAlg(c.json);
    // Folds three results into one string: a fault, no usable alg, or the name itself, reached
    // through the second dereference.
    const std::string outcome = !got   ? "fault " + got.error().message
                                : *got ? "alg " + **got
                                       : "no alg";
    EXPECT_EQ(outcome, c.want);
  }
}

}  // namespace
}  // namespace tarnwick
