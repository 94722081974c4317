/*
 * Checks the tokens the service issues and its verdict, down to the exact error text, on tokens
 * put together by hand. The helpers build JSON text, encode it, and sign the two encoded segments
 * joined by a dot, which lets a test break any one step while the rest stays correct. One test
 * takes issued tokens apart, one walks through the outcomes of verification, and one offers
 * forgeries that must fail. Each test makes its own service from the same config, so they share no
 * state. Expiry is measured against the real clock, so times are set relative to now.
 */
#include "utils/service/jwt_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Tokens are built here with OpenSSL's one-shot HMAC and the encoder below, independently of the
// code under test.

constexpr std::string_view kKey = "a signing key for tests";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Compared as text with the first segment of issued tokens, so even a change of member order or
// spacing in the header fails the test.
constexpr std::string_view kIssuedHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Base64url without "=" padding. Bytes enter on the right of `bits`, and `count` says how many of
// its low bits are still unwritten. For "x" (0x78) the loop writes 0x78 >> 2 = 30, 'e', and two
// zero bits remain, which become 'A': "eA".
std::string Encode(std::string_view bytes) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    // At most 4 bits are left over from the byte before, so 12 are in use at once and the mask
    // drops only bits already written.
    bits = (bits << 8 | byte) & 0xffff;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kUrlAlphabet[bits >> count & 0x3f]);
    }
  }
  // The 2 or 4 bits left are moved to the top of a last character and filled up with zeros. A
  // 32-byte MAC has 256 bits: 42 full characters and 4 bits over, so 43 characters.
  if (count > 0) out.push_back(kUrlAlphabet[bits << (6 - count) & 0x3f]);
  return out;
}

// Returns raw bytes, not hex, as long as the hash: 32 for SHA-256, 48 for SHA-384, 64 for SHA-512.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// `md` is not derived from the header, so the caller must pass the one that fits the alg, or a
// different one on purpose. The MAC covers the encoded segments and their dot, not the JSON.
std::string Sign(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                 std::string_view key = kKey) {
  const std::string input = Encode(header) + "." + Encode(claims);
  return input + "." + Encode(Mac(md, key, input));
}

std::string Header(std::string_view alg) {
  return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
}

std::int64_t Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// `members` must hold at least one member without a trailing comma, as the text added after it
// starts with one. Exp() gives a fragment of this form, to which more can be appended.
std::string Claims(std::string_view members) {
  return "{" + std::string(members) + R"(,"UserId":"7","Role":"user"})";
}
std::string Exp(std::int64_t at) { return R"("iss":"Brindlecap","exp":)" + std::to_string(at); }

TokenConfig TestConfig(std::string_view key = kKey) {
  return TokenConfig{.ApplicationName = "Brindlecap",
                     .JwtSignatureKey = std::string(key),
                     .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                     .AccessTokenLifetime = std::chrono::hours(1),
                     .PreviousSignatureKeys = {}};
}

// Empty segments are kept: "a..b" gives "a", "" and "b", and a text without a dot comes back as a
// single part.
std::vector<std::string> Segments(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// Changes the bits of the last character that lie beyond the last whole byte.
std::string FlipLeftoverBit(std::string token) {
  // The last of a signature's 43 characters carries 4 signature bits and 2 unused ones. Flipping
  // the lowest bit of its alphabet index, which turns 'A' into 'B' and back, changes the text but
  // not the decoded bytes. This holds only for a last segment with such spare bits, as with HS256.
  char& last = token.back();
  last = kUrlAlphabet[kUrlAlphabet.find(last) ^ 1];
  return token;
}

TEST(JwtService, IssuesTokensThatVerify) {
  const auto service = NewJwtService(TestConfig());
  const UserCredential users[] = {
      {.Id = "42", .Username = "ann", .Password = "hash", .Role = "admin"},
      {.Id = "7", .Username = "bob", .Password = "hash", .Role = "user"},
      {.Id = "", .Username = "", .Password = "", .Role = ""},
  };
  for (const UserCredential& user : users) {
    SCOPED_TRACE(user.Username);
    // The two readings enclose the moment of issue, which the test can't see. For a token issued
    // at 100.4 s the expiry is cut to 3700 s, which lies above 3699.4 and not above 3700.4.
    const auto before = std::chrono::system_clock::now();
    auto token = service->CreateToken(user);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(token.has_value()) << token.error().message;

    auto claims = service->VerifyToken(*token);
    ASSERT_TRUE(claims.has_value()) << claims.error().message;
    EXPECT_EQ(claims->UserId, user.Id);
    EXPECT_EQ(claims->Role, user.Role);
    EXPECT_EQ(claims->Issuer, "Brindlecap");
    ASSERT_TRUE(claims->ExpiresAt.has_value());
    // A whole second, at most an hour after issue and less than a second short of it.
    const std::chrono::sys_seconds expiry{std::chrono::seconds(*claims->ExpiresAt)};
    EXPECT_LE(expiry, after + std::chrono::hours(1));
    EXPECT_GT(expiry, before + std::chrono::hours(1) - std::chrono::seconds(1));

    const std::vector<std::string> parts = Segments(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], kIssuedHeader);
    // Fixes the order of the claims as well as their values. The user's fields go in unescaped,
    // which works because these hold no quotes or backslashes.
    EXPECT_EQ(parts[1],
              Encode(R"({"iss":"Brindlecap","exp":)" + std::to_string(*claims->ExpiresAt) +
                     R"(,"UserId":")" + user.Id + R"(","Role":")" + user.Role + R"("})"));
    EXPECT_EQ(parts[2], Encode(Mac(EVP_sha256(), kKey, parts[0] + "." + parts[1])));
    EXPECT_EQ(parts[2].size(), 43u);
  }
}

// The error texts pin the order of the steps: segment count, header, claims, alg, decoding of the
// signature, its check, then the times. So a token with alg XX256 and the signature "!" is
// reported for its alg, and an expired one signed with another key for its signature. The header's
// alg picks the hash: tokens under HS384 and HS512 verify too, although the config names HS256.
TEST(JwtService, VerificationOutcomes) {
  const auto service = NewJwtService(TestConfig());
  const std::int64_t now = Now();
  const std::string future = std::to_string(now + 3600);
  const std::string valid_claims = Claims(Exp(now + 3600));
  const std::string valid = Sign(Header("HS256"), valid_claims);
  const std::string valid_input = valid.substr(0, valid.rfind('.'));
  // Changes a bit inside a whole byte of the MAC, unlike FlipLeftoverBit, so this one must be
  // refused while the other still verifies.
  std::string one_byte_changed_mac = Mac(EVP_sha256(), kKey, valid_input);
  one_byte_changed_mac[5] ^= 0x01;

  const struct {
    const char* name;
    std::string token;
    std::string error;  // empty: the token verifies
  } cases[] = {
      {"well formed", valid, ""},
      {"leftover signature bits changed", FlipLeftoverBit(valid), ""},
      {"no exp", Sign(Header("HS256"), R"({"UserId":"7","Role":"user"})"), ""},
      {"iat in the future", Sign(Header("HS256"), Claims(R"("iat":)" + future)), ""},
      {"foreign issuer", Sign(Header("HS256"), Claims(R"("iss":"elsewhere")")), ""},
      {"signed with HS384", Sign(Header("HS384"), valid_claims, EVP_sha384()), ""},
      {"signed with HS512", Sign(Header("HS512"), valid_claims, EVP_sha512()), ""},

      {"expired a second ago", Sign(Header("HS256"), Claims(Exp(now - 1))),
       "token has invalid claims: token is expired"},
      {"not valid yet", Sign(Header("HS256"), Claims(R"("nbf":)" + future)),
       "token has invalid claims: token is not valid yet"},
      {"expired and not valid yet",
       Sign(Header("HS256"), Claims(Exp(now - 1) + R"(,"nbf":)" + future)),
       "token has invalid claims: token is expired, token is not valid yet"},

      {"no dot", "abc", "token is malformed: token contains an invalid number of segments"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"four segments", valid + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"only dots", "..",
       "token is malformed: could not JSON decode header: unexpected end of JSON input"},

      {"header not base64url", "eyJ!" + valid.substr(valid.find('.')),
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 3"},
      {"header not JSON", Encode("x") + valid.substr(valid.find('.')),
       "token is malformed: could not JSON decode header: invalid character 'x' looking for "
       "beginning of value"},
      {"claims not base64url",
       std::string(kIssuedHeader) + ".Zm9=" + valid.substr(valid.rfind('.')),
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
      {"empty claims", std::string(kIssuedHeader) + ".." + Segments(valid)[2],
       "token is malformed: could not JSON decode claim: unexpected end of JSON input"},
      {"aud of the wrong type", Sign(Header("HS256"), Claims(R"("aud":5)")),
       "token is malformed: could not JSON decode claim: invalid type for claim"},
      {"claims fault before unknown alg", Encode(Header("XX256")) + "." + Encode("{") + ".c2ln",
       "token is malformed: could not JSON decode claim: unexpected end of JSON input"},
      {"header fault before claims fault", Encode("{") + "." + Encode("{") + ".c2ln",
       "token is malformed: could not JSON decode header: unexpected end of JSON input"},

      {"no alg", Sign(R"({"typ":"JWT"})", valid_claims),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not a string", Sign(R"({"alg":256})", valid_claims),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"null header", Sign("null", valid_claims),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg in lower case", Sign(Header("hs256"), valid_claims),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"unknown alg before bad signature",
       Encode(Header("XX256")) + "." + Encode(valid_claims) + ".!",
       "token is unverifiable: signing method (alg) is unavailable"},

      {"= appended", valid + "=",
       "token is malformed: could not base64 decode signature: illegal base64 data at input byte "
       "43"},
      {"one signature byte changed", valid_input + "." + Encode(one_byte_changed_mac),
       "token signature is invalid: signature is invalid"},
      {"none", Encode(Header("none")) + "." + Encode(valid_claims) + ".",
       "token signature is invalid: token is unverifiable: 'none' signature type is not allowed"},
      {"RS256", Encode(Header("RS256")) + "." + Encode(valid_claims) + ".c2ln",
       "token signature is invalid: key is of invalid type: RSA verification expects an RSA public "
       "key"},
      {"PS512", Encode(Header("PS512")) + "." + Encode(valid_claims) + ".c2ln",
       "token signature is invalid: key is of invalid type: RSA verification expects an RSA public "
       "key"},
      {"ES256", Encode(Header("ES256")) + "." + Encode(valid_claims) + ".c2ln",
       "token signature is invalid: key is of invalid type: ECDSA verification expects an ECDSA "
       "public key"},
      {"EdDSA", Encode(Header("EdDSA")) + "." + Encode(valid_claims) + ".c2ln",
       "token signature is invalid: key is of invalid type: EdDSA verification expects an Ed25519 "
       "public key"},
      {"signature checked before times",
       Sign(Header("HS256"), Claims(Exp(now - 1)), EVP_sha256(), "other key"),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = service->VerifyToken(c.token);
    // The tokens that verify all carry this user and role, so one pair of checks serves them all,
    // including those without an "exp".
    if (c.error.empty()) {
      ASSERT_TRUE(claims.has_value()) << claims.error().message;
      EXPECT_EQ(claims->UserId, "7");
      EXPECT_EQ(claims->Role, "user");
    } else {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error().message, c.error);
    }
  }
}

TEST(JwtService, RefusesForgeries) {
  const auto service = NewJwtService(TestConfig());
  // A genuine token, whose signature the cases below try to reuse over a changed header or changed
  // claims.
  auto issued =
      service->CreateToken({.Id = "7", .Username = "bob", .Password = "", .Role = "user"});
  ASSERT_TRUE(issued.has_value()) << issued.error().message;
  const std::vector<std::string> parts = Segments(*issued);
  // Left without its closing brace, so that the two texts below can complete it and differ in the
  // role alone.
  const std::string exp = R"({"iss":"Brindlecap","exp":)" + std::to_string(Now() + 3600);
  const std::string claims_text = exp + R"(,"UserId":"7","Role":"user"})";
  const std::string admin_text = exp + R"(,"UserId":"7","Role":"admin"})";
  const std::string input_384 = Encode(Header("HS384")) + "." + Encode(claims_text);
  const std::string input_256 = Encode(Header("HS256")) + "." + Encode(claims_text);
  const std::string input_512 = Encode(Header("HS512")) + "." + Encode(claims_text);
  // As padding it makes a huge header or huge claims. As a signature its 1,048,576 letters, a
  // multiple of four, decode to 786,432 bytes, so that token fails for a wrong signature and not
  // as malformed.
  const std::string mebibyte(1 << 20, 'A');

  // A MAC has to come from the hash the header names and be complete: an HS512 MAC cut to 32 bytes
  // is as long as an HS256 one and still fails. Most tokens here are well formed and unexpired, so
  // the signature is what has to stop them.
  const struct {
    const char* name;
    std::string token;
    // Applies to the cases that give no text of their own; the one ending in alg "none" is turned
    // down for its method instead.
    std::string error = "token signature is invalid: signature is invalid";
  } cases[] = {
      {"another key", Sign(Header("HS256"), claims_text, EVP_sha256(), "another key")},
      {"role raised after signing", parts[0] + "." + Encode(admin_text) + "." + parts[2]},
      {"HS256 signature under an HS384 header",
       input_384 + "." + Encode(Mac(EVP_sha256(), kKey, input_384))},
      {"HS384 signature under an HS256 header",
       input_256 + "." + Encode(Mac(EVP_sha384(), kKey, input_256))},
      {"HS512 signature under an HS256 header",
       input_256 + "." + Encode(Mac(EVP_sha512(), kKey, input_256))},
      {"HS256 signature moved to HS512", Encode(Header("HS512")) + "." + parts[1] + "." + parts[2]},
      {"HS512 signature cut to 32 bytes",
       input_512 + "." + Encode(Mac(EVP_sha512(), kKey, input_512).substr(0, 32))},
      {"empty signature", input_256 + "."},
      // Duplicate keys: the last occurrence counts, so a second "alg" or "Role" appended to a
      // signed segment changes what is verified, and the signature no longer fits.
      {"second alg appended to the header after signing",
       Encode(R"({"alg":"HS256","typ":"JWT","alg":"HS512"})") + "." + parts[1] + "." + parts[2]},
      {"second role appended to the claims after signing",
       parts[0] + "." +
           Encode(claims_text.substr(0, claims_text.size() - 1) + R"(,"Role":"admin"})") + "." +
           parts[2]},
      {"differently cased role appended after signing",
       parts[0] + "." +
           Encode(claims_text.substr(0, claims_text.size() - 1) + R"(,"role":"admin"})") + "." +
           parts[2]},
      {"duplicate alg ending in none, signed with the key",
       Sign(R"({"alg":"HS256","alg":"none"})", admin_text),
       "token signature is invalid: token is unverifiable: 'none' signature type is not allowed"},
      {"duplicate alg ending in HS256, signed with another key",
       Sign(R"({"alg":"none","alg":"HS256"})", admin_text, EVP_sha256(), "another key")},
      {"huge header", Sign(R"({"alg":"HS256","pad":")" + mebibyte + R"("})", claims_text,
                           EVP_sha256(), "another key")},
      {"huge claims", Sign(Header("HS256"), Claims(R"("pad":")" + mebibyte + R"(")"), EVP_sha256(),
                           "another key")},
      {"huge signature", parts[0] + "." + parts[1] + "." + mebibyte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = service->VerifyToken(c.token);
    // The role is read only when the assertion fails, that is, when claims exist; it then shows
    // what the forged token would have granted.
    ASSERT_FALSE(claims.has_value()) << claims->Role;
    EXPECT_EQ(claims.error().message, c.error);
  }
}

}  // namespace
}  // namespace tarnwick
