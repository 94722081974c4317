#include "utils/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

namespace tarnwick::crypto {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};

// Fetching searches the provider tables under a lock, so it is done once per process.
EVP_MAC* HmacAlgorithm() {
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

const char* DigestName(HmacHash hash) {
  switch (hash) {
    case HmacHash::kSha256:
      return "SHA256";
    case HmacHash::kSha384:
      return "SHA384";
    case HmacHash::kSha512:
      return "SHA512";
  }
  return "SHA256";
}

}  // namespace

void HmacKey::ContextDeleter::operator()(EVP_MAC_CTX* context) const noexcept {
  EVP_MAC_CTX_free(context);
}

Result<HmacKey> HmacKey::New(HmacHash hash, std::string_view key) {
  EVP_MAC* mac = HmacAlgorithm();
  if (mac == nullptr) return Fail("hmac: the crypto library offers no HMAC");
  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> context(EVP_MAC_CTX_new(mac));
  if (!context) return Fail("hmac: out of memory");

  // The parameter API takes a mutable pointer but only reads the name.
  std::string digest = DigestName(hash);
  const std::array<OSSL_PARAM, 2> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_end()};
  // A null key pointer means "keep the previous key" to OpenSSL, so an empty key still needs a
  // real address.
  static constexpr unsigned char kNoKeyBytes = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKeyBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(context.get(), key_bytes, key.size(), params.data()) != 1) {
    return Fail("hmac: could not set up the key");
  }
  return HmacKey(std::move(context));
}

Result<std::string> HmacKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> context(EVP_MAC_CTX_dup(prepared_.get()));
  if (!context) return Fail("hmac: out of memory");
  if (!data.empty() &&
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Fail("hmac: could not compute the MAC");
  }
  std::string mac(EVP_MAC_CTX_get_mac_size(context.get()), '\0');
  std::size_t written = 0;
  if (EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(mac.data()), &written,
                    mac.size()) != 1) {
    return Fail("hmac: could not compute the MAC");
  }
  mac.resize(written);
  return mac;
}

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  auto prepared = HmacKey::New(hash, key);
  if (!prepared) return {};
  auto mac = prepared->Sign(data);
  if (!mac) return {};
  return std::move(*mac);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of a MAC is public; only the bytes need hiding.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::crypto
