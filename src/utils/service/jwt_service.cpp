#include "utils/service/jwt_service.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/crypto/base64url.h"
#include "utils/crypto/hmac.h"

namespace tarnwick {
namespace {

using crypto::HmacHash;
using crypto::HmacKey;

// The kinds every verification failure text starts with.
constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";
constexpr std::string_view kSignatureInvalid = "token signature is invalid";
constexpr std::string_view kInvalidClaims = "token has invalid claims";

enum class Family { kHmac, kNone, kRsa, kEcdsa, kEd25519 };

struct Method {
  std::string_view name;
  Family family;
  HmacHash hash;  // meaningful for kHmac only
};

// Every name a header may carry. Names outside it are "unavailable"; names in it that are not
// HMAC are recognised only to be refused, since the one key of the settings is a shared secret.
constexpr std::array<Method, 14> kMethods = {{
    {"HS256", Family::kHmac, HmacHash::kSha256},
    {"HS384", Family::kHmac, HmacHash::kSha384},
    {"HS512", Family::kHmac, HmacHash::kSha512},
    {"none", Family::kNone, HmacHash::kSha256},
    {"RS256", Family::kRsa, HmacHash::kSha256},
    {"RS384", Family::kRsa, HmacHash::kSha256},
    {"RS512", Family::kRsa, HmacHash::kSha256},
    {"PS256", Family::kRsa, HmacHash::kSha256},
    {"PS384", Family::kRsa, HmacHash::kSha256},
    {"PS512", Family::kRsa, HmacHash::kSha256},
    {"ES256", Family::kEcdsa, HmacHash::kSha256},
    {"ES384", Family::kEcdsa, HmacHash::kSha256},
    {"ES512", Family::kEcdsa, HmacHash::kSha256},
    {"EdDSA", Family::kEd25519, HmacHash::kSha256},
}};

// Exact comparison: "hs256" is not "HS256".
const Method* FindMethod(std::string_view name) {
  for (const Method& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

std::unexpected<Error> Refuse(std::string_view kind, Error cause) {
  return std::unexpected(WrapError(kind, std::move(cause)));
}
std::unexpected<Error> Refuse(std::string_view kind, std::string_view detail, Error cause) {
  return Refuse(kind, WrapError(detail, std::move(cause)));
}
std::unexpected<Error> Refuse(std::string_view kind, std::string detail) {
  return Refuse(kind, NewError(std::move(detail)));
}

// Whole seconds since the epoch. For whole-second claims, "now is before T" holds exactly when
// this is below T, so the sub-second part never matters.
NumericDate NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

class jwtService final : public JwtService {
 public:
  explicit jwtService(TokenConfig tokenConfig)
      : tokenConfig_(std::move(tokenConfig)), keys_(PrepareKeys(tokenConfig_.JwtSignatureKey)) {
    previous_keys_.reserve(tokenConfig_.PreviousSignatureKeys.size());
    for (const std::string& previous : tokenConfig_.PreviousSignatureKeys) {
      previous_keys_.push_back(PrepareKeys(previous));
    }
  }

  Result<std::string> CreateToken(const UserCredential& user) const override {
    const std::string& name = tokenConfig_.JwtSignedMethod.Name;
    const Method* method = FindMethod(name);
    if (method == nullptr || method->family != Family::kHmac) {
      return Fail("signing method " + name + " cannot sign with a shared key");
    }
    // The fraction is dropped after adding the lifetime, so a token never outlives it.
    const auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                 tokenConfig_.AccessTokenLifetime);
    JwtPayloadClaims claims;
    claims.Issuer = tokenConfig_.ApplicationName;
    claims.ExpiresAt = expiry.time_since_epoch().count();
    claims.UserId = user.Id;
    claims.Role = user.Role;

    std::string token = crypto::Base64UrlEncode(R"({"alg":")" + name + R"(","typ":"JWT"})");
    token.push_back('.');
    token.append(crypto::Base64UrlEncode(EncodeClaims(claims)));
    auto mac = Sign(method->hash, token);
    if (!mac) return std::unexpected(std::move(mac).error());
    token.push_back('.');
    token.append(crypto::Base64UrlEncode(*mac));
    return token;
  }

  Result<JwtPayloadClaims> VerifyToken(std::string_view token) const override {
    const std::size_t first_dot = token.find('.');
    const std::size_t second_dot =
        first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos) {
      return Refuse(kMalformed, "token contains an invalid number of segments");
    }
    const std::string_view header_segment = token.substr(0, first_dot);
    const std::string_view claims_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_segment = token.substr(second_dot + 1);

    // Header and claims are both read before "alg" is looked at, so a broken claims segment
    // is reported even when the method is unknown.
    auto header = crypto::Base64UrlDecode(header_segment);
    if (!header) return Refuse(kMalformed, "could not base64 decode header", header.error());
    auto alg = DecodeHeaderAlg(*header);
    if (!alg) return Refuse(kMalformed, "could not JSON decode header", alg.error());

    auto claims_json = crypto::Base64UrlDecode(claims_segment);
    if (!claims_json) {
      return Refuse(kMalformed, "could not base64 decode claim", claims_json.error());
    }
    auto claims = DecodeClaims(*claims_json);
    if (!claims) return Refuse(kMalformed, "could not JSON decode claim", claims.error());

    if (!alg->has_value()) return Refuse(kUnverifiable, "signing method (alg) is unspecified");
    const Method* method = FindMethod(**alg);
    if (method == nullptr) return Refuse(kUnverifiable, "signing method (alg) is unavailable");

    auto signature = crypto::Base64UrlDecode(signature_segment);
    if (!signature) {
      return Refuse(kMalformed, "could not base64 decode signature", signature.error());
    }
    if (auto verified = VerifySignature(*method, token.substr(0, second_dot), *signature);
        !verified) {
      return std::unexpected(std::move(verified).error());
    }
    if (auto timely = CheckTimes(*claims); !timely) {
      return std::unexpected(std::move(timely).error());
    }
    return std::move(*claims);
  }

 private:
  // One prepared key per HMAC method, indexed by HmacHash: a token may name any of the three.
  using PreparedKeys = std::array<Result<HmacKey>, 3>;

  static PreparedKeys PrepareKeys(std::string_view key) {
    return {HmacKey::New(HmacHash::kSha256, key), HmacKey::New(HmacHash::kSha384, key),
            HmacKey::New(HmacHash::kSha512, key)};
  }

  static Result<std::string> Sign(const PreparedKeys& keys, HmacHash hash,
                                  std::string_view signing_input) {
    const Result<HmacKey>& key = keys[static_cast<std::size_t>(hash)];
    if (!key) return std::unexpected(key.error());
    return key->Sign(signing_input);
  }
  Result<std::string> Sign(HmacHash hash, std::string_view signing_input) const {
    return Sign(keys_, hash, signing_input);
  }

  // Whether a previous key made `signature`. Tried only after the current key failed, so a token
  // of the current key costs nothing more.
  bool SignedByPreviousKey(HmacHash hash, std::string_view signing_input,
                           std::string_view signature) const {
    for (const PreparedKeys& keys : previous_keys_) {
      auto mac = Sign(keys, hash, signing_input);
      if (mac && crypto::ConstantTimeEquals(*mac, signature)) return true;
    }
    return false;
  }

  // The configured key is offered whatever the header names; only the HMAC methods can use it.
  Status VerifySignature(const Method& method, std::string_view signing_input,
                         std::string_view signature) const {
    switch (method.family) {
      case Family::kHmac: {
        auto mac = Sign(method.hash, signing_input);
        if (!mac) return Refuse(kSignatureInvalid, mac.error());
        if (!crypto::ConstantTimeEquals(*mac, signature) &&
            !SignedByPreviousKey(method.hash, signing_input, signature)) {
          return Refuse(kSignatureInvalid, "signature is invalid");
        }
        return {};
      }
      case Family::kNone:
        return Refuse(kSignatureInvalid, kUnverifiable,
                      NewError("'none' signature type is not allowed"));
      case Family::kRsa:
        return Refuse(kSignatureInvalid, "key is of invalid type",
                      NewError("RSA verification expects an RSA public key"));
      case Family::kEcdsa:
        return Refuse(kSignatureInvalid, "key is of invalid type",
                      NewError("ECDSA verification expects an ECDSA public key"));
      case Family::kEd25519:
        return Refuse(kSignatureInvalid, "key is of invalid type",
                      NewError("EdDSA verification expects an Ed25519 public key"));
    }
    return Refuse(kUnverifiable, "signing method (alg) is unavailable");
  }

  // No leeway. Both checks run so that a token failing both says so; "iat" is not examined.
  static Status CheckTimes(const JwtPayloadClaims& claims) {
    auto expires_at = claims.GetExpirationTime();
    if (!expires_at) return Refuse(kInvalidClaims, expires_at.error());
    auto not_before = claims.GetNotBefore();
    if (!not_before) return Refuse(kInvalidClaims, not_before.error());

    const NumericDate now = NowSeconds();
    std::string noted;
    if (expires_at->has_value() && !(now < **expires_at)) noted = "token is expired";
    if (not_before->has_value() && now < **not_before) {
      if (!noted.empty()) noted.append(", ");
      noted.append("token is not valid yet");
    }
    if (!noted.empty()) return Refuse(kInvalidClaims, std::move(noted));
    return {};
  }

  TokenConfig tokenConfig_;
  PreparedKeys keys_;                        // the signing key: signs and verifies
  std::vector<PreparedKeys> previous_keys_;  // verify only
};

}  // namespace

std::unique_ptr<JwtService> NewJwtService(TokenConfig tokenConfig) {
  return std::make_unique<jwtService>(std::move(tokenConfig));
}

}  // namespace tarnwick
