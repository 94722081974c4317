/*
 * Hashes a buffer with one OpenSSL call and writes the digest out byte by byte as hex.
 */
#include "utils/crypto/digest.h"

#include <openssl/evp.h>

#include <array>

#include "base/hex.h"

namespace tarnwick::crypto {

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  // Two digits per byte: 32 bytes make 64.
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) AppendHexByte(hex, digest[i]);
  return hex;
}

}  // namespace tarnwick::crypto
