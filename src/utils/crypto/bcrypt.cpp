#include "utils/crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <sys/random.h>

#include "utils/crypto/hmac.h"

namespace tarnwick::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashChars = 31;
// "$2$cc$" + salt + one hash character: anything shorter cannot even be parsed.
constexpr std::size_t kMinStoredSize = 59;
constexpr int kCost = 10;
constexpr std::string_view kContainsNul = "bcrypt: password contains a NUL byte";
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

// bcrypt's base-64: its own alphabet, most significant bits first, no fill characters.
std::string EncodeSalt(std::span<const unsigned char, kSaltBytes> bytes) {
  std::string out;
  out.reserve(kSaltChars);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (unsigned char byte : bytes) {
    bits = bits << 8 | byte;
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      out.push_back(kAlphabet[bits >> bit_count & 0x3f]);
    }
  }
  if (bit_count > 0) out.push_back(kAlphabet[bits << (6 - bit_count) & 0x3f]);
  return out;
}

Status FillFromSystemRandom(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::array<char, 128> text{};
      return Fail(std::string("getrandom: ") + strerror_r(errno, text.data(), text.size()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::string TwoDigits(int cost) {
  std::array<char, 3> text{};
  std::snprintf(text.data(), text.size(), "%02d", cost);
  return text.data();
}

// The 31 hash characters of bcrypt over `password` with a 22-character salt and a cost.
//
// libxcrypt's "$2a$" mode deliberately alters the result for some passwords holding 0xff bytes
// (a guard against an old sign-extension bug elsewhere), and its "$2x$" mode reproduces that bug.
// Its "$2b$" mode is the plain algorithm, which is what every version letter means here, so the
// computation always asks for "$2b$" and the callers write the letters they need.
//
// The library takes the password as a C string and would silently cut a password at a zero byte,
// so that "a\0b" and "a" got one hash. Such a password is refused instead: hashing fails with a
// clear error, and a check never matches. Only the first 72 bytes ever take part, so cutting there
// changes nothing and keeps long offered passwords inside the library's own length limit.
Result<std::string> ComputeHashPart(std::string_view password, std::string_view salt, int cost) {
  std::string phrase(password.substr(0, kMaxPasswordBytes));
  if (phrase.find('\0') != std::string::npos) return Fail(std::string(kContainsNul));
  const std::string setting = "$2b$" + TwoDigits(cost) + "$" + std::string(salt);
  auto scratch = std::make_unique<crypt_data>();
  const char* produced = crypt_rn(phrase.c_str(), setting.c_str(), scratch.get(),
                                  static_cast<int>(sizeof(crypt_data)));
  std::string hash_part;
  if (produced != nullptr && std::strlen(produced) == setting.size() + kHashChars &&
      std::string_view(produced).starts_with(setting.substr(0, 7))) {
    hash_part.assign(produced + setting.size(), kHashChars);
  }
  // The scratch area and the copy hold the password and its key schedule.
  OPENSSL_cleanse(scratch.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (hash_part.empty()) return Fail("bcrypt: the hash could not be computed");
  return hash_part;
}

}  // namespace

Status CheckHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(std::string(kContainsNul));
  }
  return {};
}

Result<std::string> HashPasswordNow(std::string_view password) {
  if (auto hashable = CheckHashable(password); !hashable) {
    return Fail(std::move(hashable).error());
  }
  std::array<unsigned char, kSaltBytes> salt_bytes{};
  if (auto filled = FillFromSystemRandom(salt_bytes); !filled) {
    return Fail(std::move(filled).error());
  }
  const std::string salt = EncodeSalt(salt_bytes);
  auto hash_part = ComputeHashPart(password, salt, kCost);
  if (!hash_part) return Fail(std::move(hash_part).error());
  return "$2a$" + TwoDigits(kCost) + "$" + salt + *hash_part;
}

bool CheckPasswordNow(std::string_view stored, std::string_view password) {
  if (stored.size() < kMinStoredSize || stored[0] != '$') return false;
  const char major = stored[1];
  if (static_cast<unsigned char>(major) > '2') return false;
  std::size_t pos = 2;
  std::string_view minor;
  if (stored[pos] != '$') minor = stored.substr(pos++, 1);
  ++pos;  // the "$" after the version, which the rebuilt text below demands

  const char tens = stored[pos];
  const char ones = stored[pos + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return false;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < kMinCost || cost > kMaxCost) return false;
  pos += 3;

  const std::string_view salt = stored.substr(pos, kSaltChars);
  auto hash_part = ComputeHashPart(password, salt, cost);
  if (!hash_part) return false;
  // Rebuilt from the stored version, cost and salt characters, so that only the hash itself can
  // differ; anything stored after the hash makes the texts unequal.
  std::string rebuilt = "$";
  rebuilt.push_back(major);
  rebuilt.append(minor).append("$").append(TwoDigits(cost)).append("$");
  rebuilt.append(salt).append(*hash_part);
  return ConstantTimeEquals(rebuilt, stored);
}

}  // namespace tarnwick::crypto
