/*
 * Converts between raw bytes and URL-safe base64 text, three bytes to four characters at a time.
 * Both directions rest on one alphabet string, from which the decoder's lookup table is built at
 * compile time, so they cannot drift apart. Decoding yields the whole result or an error, not
 * partial output.
 */
#include "utils/crypto/base64url.h"

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real values stop at 63, so this marker cannot collide with one.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index within 0..255 even where char is signed.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

Error IllegalAt(std::size_t position) {
  return NewError("illegal base64 data at input byte " + std::to_string(position));
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Exact unpadded length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18 & 0x3f]);
    out.push_back(kAlphabet[group >> 12 & 0x3f]);
    out.push_back(kAlphabet[group >> 6 & 0x3f]);
    out.push_back(kAlphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte becomes two characters and two become three; the unused low bits stay
    // zero.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[group >> 18 & 0x3f]);
    out.push_back(kAlphabet[group >> 12 & 0x3f]);
    if (rest == 2) out.push_back(kAlphabet[group >> 6 & 0x3f]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Bits accumulate most significant first; `pending` counts the characters of the current
  // group of four, which is what decides whether a lone trailing character is left over.
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped characters still advance i, so reported positions refer to the original text.
    if (c == '\r' || c == '\n') continue;
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kInvalid) return std::unexpected(IllegalAt(i));
    bits = bits << 6 | value;
    if (++pending == 4) {
      out.push_back(static_cast<char>(bits >> 16 & 0xff));
      out.push_back(static_cast<char>(bits >> 8 & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      pending = 0;
    }
  }
  switch (pending) {
    case 1:
      // Six bits cannot make a byte. The fault is placed at the end of the text, line breaks
      // included, which is where the missing characters would have been.
      return std::unexpected(IllegalAt(text.size() - 1));
    case 2:
      // Two characters carry 12 bits, of which the low 4 are dropped: "QQ" gives 16 << 6 | 16 =
      // 1040, and 1040 >> 4 = 65, "A".
      out.push_back(static_cast<char>(bits >> 4 & 0xff));
      break;
    case 3:
      // Three characters carry 18 bits: two bytes, with the low 2 bits dropped.
      out.push_back(static_cast<char>(bits >> 10 & 0xff));
      out.push_back(static_cast<char>(bits >> 2 & 0xff));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tarnwick::crypto
