/*
 * Compares HMAC results for SHA-256, SHA-384 and SHA-512 with known values, through both the
 * one-call Hmac and a prepared HmacKey, and tests the equality helper separately. Raw MAC bytes
 * are turned into hex first, so that a mismatch prints readably and the expected values can be
 * written as text.
 */
#include "utils/crypto/hmac.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::crypto {
namespace {

// The loop variable must be unsigned: with a signed char, a byte such as b0 would be negative and
// the shift would give a negative index. As it stands, b0 gives 11 and 0, so "b" and "0".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

// RFC 4231, test cases 1, 2, 3, 6 and 7.
TEST(Hmac, MatchesPublishedVectors) {
  // The lengths are chosen around the block sizes, 64 bytes for SHA-256 and 128 for the other two.
  // A key of 131 bytes is longer than either and has to be hashed first. In the combined row, 20
  // bytes of key and 50 of data make 70, which is above the SHA-256 block only.
  const struct {
    const char* name;
    std::string key;
    std::string data;
    std::string sha256;
    std::string sha384;
    std::string sha512;
  } cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
       "fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
       "a3f4e4be9d914eeb61f1702e696c203a126854"},
      {"key shorter than the output", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
       "b21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
       "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"combined length above a block", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101"
       "a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
       "67c807b946a337bee8942674278859e13292fb"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
       "f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"key and data longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c"
       "46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3"
       "e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is held by reference; it points into the current table row, which outlives
    // this array.
    const struct {
      HmacHash hash;
      const std::string& expected;
    } hashes[] = {{HmacHash::kSha256, c.sha256},
                  {HmacHash::kSha384, c.sha384},
                  {HmacHash::kSha512, c.sha512}};
    for (const auto& h : hashes) {
      EXPECT_EQ(Hex(Hmac(h.hash, c.key, c.data)), h.expected);
      // A prepared key must give the same MAC every time: each use works on a copy.
      auto key = HmacKey::New(h.hash, c.key);
      ASSERT_TRUE(key.has_value()) << key.error().message;
      // A second round would fail if the first Sign had left its data in the key's state.
      for (int use = 0; use < 2; ++use) {
        auto mac = key->Sign(c.data);
        ASSERT_TRUE(mac.has_value()) << mac.error().message;
        EXPECT_EQ(Hex(*mac), h.expected);
      }
    }
  }
}

TEST(Hmac, EmptyKeyAndEmptyData) {
  // Values of the same construction from the openssl command line.
  EXPECT_EQ(Hex(Hmac(HmacHash::kSha256, "", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Checks results only; no timing is measured.
TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
  // The unequal rows differ in the last byte, in the first byte, and in length in both directions,
  // so a shared prefix is not enough. The last row differs only after a zero byte, where a C
  // string comparison would already have stopped and reported a match.
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace tarnwick::crypto
