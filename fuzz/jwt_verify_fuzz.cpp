// Whole token verification. The first byte picks how the rest is used:
// - even: the rest is the token text, as a client would send it after "Bearer ";
// - odd: the rest is a header and a claims text separated by a line feed, which are encoded and
//   signed with the right key, so the fuzzer reaches the checks behind the signature.
// Beyond not crashing: every refusal carries one of the four kinds of text, and a token that is
// accepted really carries an HMAC of its first two segments under the key, checked here with
// OpenSSL and a decoder of this file's own.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/crypto/base64url.h"
#include "utils/model_utils/jwt_model.h"
#include "utils/service/jwt_service.h"

using tarnwick::fuzz::Check;

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Mac(const EVP_MD* md, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Lenient on purpose: skips line ends, ignores leftover bits; nullopt on any other character.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6 | static_cast<unsigned>(value)) & 0xffffff;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xff));
    }
  }
  return out;
}

const tarnwick::JwtService& Service() {
  static const std::unique_ptr<tarnwick::JwtService> service = tarnwick::NewJwtService(
      tarnwick::TokenConfig{.ApplicationName = "Brindlecap",
                            .JwtSignatureKey = std::string(kKey),
                            .JwtSignedMethod = tarnwick::SigningMethod{.Name = "HS256"},
                            .AccessTokenLifetime = std::chrono::hours(1),
                            .PreviousSignatureKeys = {}});
  return *service;
}

void CheckRefusal(const std::string& message) {
  Check(message.starts_with("token is malformed: ") ||
            message.starts_with("token is unverifiable: ") ||
            message.starts_with("token signature is invalid: ") ||
            message.starts_with("token has invalid claims: "),
        "a refusal names its kind", message);
  Check(message.find('\n') == std::string::npos, "a refusal is one line", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if ((data[0] & 1) == 0) {
    token = std::string(rest);
  } else {
    std::size_t split = rest.find('\n');
    std::string_view header = rest.substr(0, split);
    std::string_view claims = split == std::string_view::npos ? "" : rest.substr(split + 1);
    token =
        tarnwick::crypto::Base64UrlEncode(header) + "." + tarnwick::crypto::Base64UrlEncode(claims);
    token += "." + tarnwick::crypto::Base64UrlEncode(Mac(EVP_sha256(), token));
  }

  auto verified = Service().VerifyToken(token);
  if (!verified) {
    CheckRefusal(verified.error().message);
    return 0;
  }
  std::size_t first = token.find('.');
  std::size_t last = token.rfind('.');
  Check(first != std::string::npos && first != last && token.find('.', first + 1) == last,
        "an accepted token has three segments", token);
  std::string_view input = std::string_view(token).substr(0, last);
  std::optional<std::string> signature = Decode(std::string_view(token).substr(last + 1));
  Check(signature.has_value(), "an accepted signature is base64url", token);
  Check(*signature == Mac(EVP_sha256(), input) || *signature == Mac(EVP_sha384(), input) ||
            *signature == Mac(EVP_sha512(), input),
        "an accepted token carries an HMAC under the key", token);

  std::optional<std::string> claims_text = Decode(token.substr(first + 1, last - first - 1));
  Check(claims_text.has_value(), "accepted claims are base64url", token);
  auto claims = tarnwick::DecodeClaims(*claims_text);
  Check(claims.has_value() && claims->UserId == verified->UserId && claims->Role == verified->Role,
        "the claims handed on are the signed ones", token);
  return 0;
}
