#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick {

// Seconds since the epoch, whole seconds (fractions are dropped on reading).
using NumericDate = std::int64_t;

// The claims of one token: the registered claims, then the system's own two.
struct JwtPayloadClaims {
  std::string Issuer;                    // "iss"
  std::string Subject;                   // "sub"
  std::vector<std::string> Audience;     // "aud"
  std::optional<NumericDate> ExpiresAt;  // "exp"
  std::optional<NumericDate> NotBefore;  // "nbf"
  std::optional<NumericDate> IssuedAt;   // "iat"
  std::string ID;                        // "jti"
  std::string UserId;                    // "UserId", always written
  std::string Role;                      // "Role", always written

  [[nodiscard]] Result<std::vector<std::string>> GetAudience() const { return Audience; }
  [[nodiscard]] Result<std::optional<NumericDate>> GetExpirationTime() const { return ExpiresAt; }
  [[nodiscard]] Result<std::optional<NumericDate>> GetIssuedAt() const { return IssuedAt; }
  [[nodiscard]] Result<std::string> GetIssuer() const { return Issuer; }
  [[nodiscard]] Result<std::optional<NumericDate>> GetNotBefore() const { return NotBefore; }
  [[nodiscard]] Result<std::string> GetSubject() const { return Subject; }
};

// Compact JSON of the claims in field order, empty optional claims left out.
[[nodiscard]] std::string EncodeClaims(const JwtPayloadClaims& claims);

// Reads a decoded claims segment. On failure the message is the detail that follows
// "could not JSON decode claim: " ("unexpected end of JSON input", "invalid type for claim", ...).
[[nodiscard]] Result<JwtPayloadClaims> DecodeClaims(std::string_view json);

// Reads a decoded header segment, which must be one JSON object (or null). Returns the "alg"
// member when it is present and a JSON string, std::nullopt otherwise. On failure the message is
// the JSON reader's description that follows "could not JSON decode header: ".
[[nodiscard]] Result<std::optional<std::string>> DecodeHeaderAlg(std::string_view json);

}  // namespace tarnwick
