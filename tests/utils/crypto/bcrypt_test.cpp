/*
 * Exercises bcrypt hashing and checking as direct calls. Checking is first held against known
 * hashes, then against damaged variants of one good hash; hashing is then tested by feeding its
 * results back into the checker. The two sides treat long passwords and zero bytes differently:
 * hashing refuses them with an error, while checking just answers true or false.
 */
#include "utils/crypto/bcrypt.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::crypto {
namespace {

// Published bcrypt vectors: the OpenBSD set and the 8-bit set that exposed the sign-extension
// bug of some implementations. Every version letter is checked with the standard algorithm, so a
// "$2x$" hash made by the buggy algorithm, and the "$2a$" results that one library alters for
// some 0xff passwords as a countermeasure, do not match.
TEST(CheckPasswordNow, PublishedVectors) {
  // A stored hash is a seven-character prefix such as "$2a$05$", 22 characters of salt and 31 of
  // hash. The same password, salt and hash appear under several version letters to show that the
  // letter does not change the result. In the long password, 10 digits, 26 lower-case letters, 26
  // upper-case letters and 10 more digits make up exactly 72 bytes, so the words after them have
  // no effect. Literals such as "\xff\xa3" "345" are split because a hex escape would otherwise
  // take in the digits that follow.
  const struct {
    std::string password;
    std::string hash;
    bool match;
  } cases[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", true},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", true},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", true},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 "
       "are ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", true},
      {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s.", true},
      {"", "$2a$08$HqWuK6/Ng6sg9gQzbLrgb.Tl.ZHfXLhvt/SgVyWhQqgqcZ7ZuUtye", true},
      {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe", true},
      {"a", "$2a$08$cfcvVd2aQ8CMvoMpP2EBfeodLEkkFJ9umNEfPD18.hUF62qqlC/V.", true},
      {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i", true},
      {"abc", "$2a$08$Ro0CUfOqk6cXEKf3dyaM7OhSCvnwM9s4wIX9JeLapehKK5YdLxKcm", true},
      {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC",
       true},
      {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD",
       "$2a$08$Eq2r4G/76Wv39MzSX262huzPz612MZiYHVUJe/OcOql2jo4.9UxTW", true},
      {"abc", "$2a$10$WvvTPHKwdBJ3uk0Z37EMR.hLA2W6N9AEBhEgrAOljy2Ae5MtaSIUi", true},

      {"\xff\xff\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", true},
      {"\xff\xff\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", true},
      {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", true},
      {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", false},
      {"\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", true},
      {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", true},
      {"\xa3", "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", false},
      {"\xa3", "$2x$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", true},
      {"\xff\xa3"
       "345",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e", true},
      {"\xff\xa3"
       "345",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e", true},
      {"\xff\xa3"
       "345",
       "$2x$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi", false},
      {"\xff\xa3"
       "34"
       "\xff\xff\xff\xa3"
       "345",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi", true},
      {"\xff\xa3"
       "34"
       "\xff\xff\xff\xa3"
       "345",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.ZC1JEJ8Z4gPfpe1JOr/oyPXTWl9EFd.", false},
      {"\xa3"
       "ab",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS", true},
      {"\xa3"
       "ab",
       "$2x$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS", true},
      {"\xd1\x91", "$2x$05$6bNw2HLQYeqHYyBfLMsv/OiwqTymGIGzFsA4hOTWebfehXHNprcAS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    // The stored hash comes first and the password second. Both are strings, so swapping them
    // would still compile.
    EXPECT_EQ(CheckPasswordNow(c.hash, c.password), c.match);
  }
}

// Variations of one stored hash of "U*U": only the version letters may change, and only while
// the major version stays 2.
TEST(CheckPasswordNow, ReadsTheStoredForm) {
  // These are the 53 characters after the prefix. With "$2a$05$" the whole has 60, and with
  // "$2$05$" it has 59, the shortest form accepted.
  const std::string salt_and_hash = "CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Each damaged row starts from a hash that matches "U*U", so a false result comes from the
  // damage and not from the password. The short row is cut to 58 characters, one below the
  // shortest form. "+5" would pass a lenient number parser as cost 5, so the row demands two real
  // digits. The clear-text and empty rows make sure that a stored value which is no hash never
  // matches by plain comparison.
  const struct {
    const char* name;
    std::string stored;
    std::string password;
    bool match;
  } cases[] = {
      {"no minor letter, 59 characters", "$2$05$" + salt_and_hash, "U*U", true},
      {"$2b$", "$2b$05$" + salt_and_hash, "U*U", true},
      {"$2y$", "$2y$05$" + salt_and_hash, "U*U", true},
      {"wrong password", "$2a$05$" + salt_and_hash, "U*U*", false},
      {"one character short", ("$2a$05$" + salt_and_hash).substr(0, 58), "U*U", false},
      {"one character more", "$2a$05$" + salt_and_hash + "x", "U*U", false},
      {"no leading $", "x2a$05$" + salt_and_hash, "U*U", false},
      {"major version 3", "$3a$05$" + salt_and_hash, "U*U", false},
      {"cost below 4", "$2a$03$" + salt_and_hash, "U*U", false},
      {"cost above 31", "$2a$32$" + salt_and_hash, "U*U", false},
      {"cost not two digits", "$2a$+5$" + salt_and_hash, "U*U", false},
      {"cost not followed by $", "$2a$05x" + salt_and_hash, "U*U", false},
      {"salt outside the alphabet", "$2a$05$CCCCCCCCCCCCCCCCCCCC!.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       "U*U", false},
      {"clear text stored", "U*U", "U*U", false},
      {"empty stored", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPasswordNow(c.stored, c.password), c.match);
  }
}

TEST(HashPasswordNow, HashesThatCheck) {
  // The longest password that hashing accepts. Its counterpart in the table is one byte shorter,
  // which shows that the 72nd byte still takes part.
  const std::string seventy_two(72, 'p');
  const struct {
    const char* name;
    std::string password;
    std::string other;
  } cases[] = {
      {"empty", "", "x"},
      // The standard algorithm even where one library's "$2a$" mode would differ.
      {"8-bit bytes", "\xff\xff\xa3", "\xff\xa3"},
      {"72 bytes", seventy_two, seventy_two.substr(0, 71)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = HashPasswordNow(c.password);
    ASSERT_TRUE(hash.has_value()) << hash.error().message;
    // Seven characters of prefix, 22 of salt and 31 of hash.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
    // The search starts at index 7, just past "$2a$10$", because "$" is not in the alphabet.
    // Finding nothing means that all 53 remaining characters belong to it.
    EXPECT_EQ(hash->find_first_not_of(
                  "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
              std::string::npos)
        << *hash;
    EXPECT_TRUE(CheckPasswordNow(*hash, c.password));
    EXPECT_FALSE(CheckPasswordNow(*hash, c.other));
  }
}

TEST(HashPasswordNow, OnlySeventyTwoBytesCount) {
  const std::string seventy_two(72, 'p');
  auto hash = HashPasswordNow(seventy_two);
  ASSERT_TRUE(hash.has_value()) << hash.error().message;
  // Checking never refuses a long offer; the bytes past 72 take no part.
  EXPECT_TRUE(CheckPasswordNow(*hash, seventy_two + "and more"));
  EXPECT_TRUE(CheckPasswordNow(*hash, seventy_two + std::string(1000, 'q')));

  // At 73 bytes hashing fails instead of cutting the password, so nobody gets a hash that silently
  // leaves out the end of what they chose.
  auto refused = HashPasswordNow(seventy_two + "q");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bcrypt: password length exceeds 72 bytes");
}

TEST(HashPasswordNow, RefusesZeroBytesInsteadOfCuttingThePassword) {
  using namespace std::string_literals;
  // The s suffix keeps all three bytes. A plain literal would be read as a C string and arrive as
  // just "a", which is a valid password.
  auto refused = HashPasswordNow("a\0b"s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bcrypt: password contains a NUL byte");
  auto hash = HashPasswordNow("a");
  ASSERT_TRUE(hash.has_value());
  // If the checker stopped at the zero byte, it would compare only "a" and wrongly match.
  EXPECT_FALSE(CheckPasswordNow(*hash, "a\0b"s));
  // Past the 72 bytes that count, a zero byte is as irrelevant as any other.
  EXPECT_TRUE(
      CheckPasswordNow(*HashPasswordNow(std::string(72, 'p')), std::string(72, 'p') + "\0"s));
}

TEST(HashPasswordNow, DrawsAFreshSaltEachTime) {
  auto first = HashPasswordNow("same password");
  auto second = HashPasswordNow("same password");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Characters 7 to 28 are the salt. Comparing only them shows that the salt itself differs, and
  // not merely the hash computed from it.
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
  // Both hashes check although they differ, because the checker takes the salt from the stored
  // string.
  EXPECT_TRUE(CheckPasswordNow(*first, "same password"));
  EXPECT_TRUE(CheckPasswordNow(*second, "same password"));
}

}  // namespace
}  // namespace tarnwick::crypto
