#include "utils/model_utils/jwt_model.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "json/fault_text.h"
#include "json/number.h"
#include "json/pull_reader.h"
#include "json/record.h"
#include "json/syntax.h"
#include "json/writer.h"

namespace tarnwick {
namespace {

std::string OutOfRangeMessage(std::string_view literal) {
  std::string message = "json: cannot unmarshal number ";
  message.append(literal).append(" into a value of type double");
  return message;
}

// Whole seconds at or before the instant. The fraction counts in whole nanoseconds, so a
// negative remainder of at least one nanosecond moves one second down and a smaller one is
// dropped. Values beyond the int64 range stop at its ends.
NumericDate ToNumericDate(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (seconds >= kLimit) return std::numeric_limits<NumericDate>::max();
  if (seconds < -kLimit) return std::numeric_limits<NumericDate>::min();
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);
  auto result = static_cast<NumericDate>(whole);
  if (static_cast<std::int64_t>(fraction * 1e9) < 0 &&
      result != std::numeric_limits<NumericDate>::min()) {
    --result;
  }
  return result;
}

// "exp", "nbf" and "iat": a JSON number, or a string that holds one; null makes the claim absent.
Status ReadNumericDate(json::Reader& reader, std::optional<NumericDate>& claim) {
  constexpr std::string_view kNotNumeric = "could not parse NumericData";
  std::string text;
  std::string_view literal;
  switch (const json::Kind kind = reader.Peek()) {
    case json::Kind::kNull:
      reader.Skip();
      claim.reset();
      return {};
    case json::Kind::kNumber:
      literal = reader.ReadNumber();
      break;
    case json::Kind::kString:
      reader.ReadString(text);
      if (!json::IsValidNumber(text)) {
        return Fail(WrapError(kNotNumeric,
                              NewError("json: invalid number literal " + json::QuoteText(text))));
      }
      literal = text;
      break;
    default:
      return Fail(WrapError(kNotNumeric, NewError(json::WrongTopLevelMessage(kind, "number"))));
  }
  const auto seconds = json::ParseNumber(literal);
  if (!seconds) {
    return Fail(WrapError("could not convert json number value to float", seconds.error()));
  }
  claim = ToNumericDate(*seconds);
  return {};
}

// "aud": one string (a list of one), an array of strings, or null, which leaves it as it was.
Status ReadAudience(json::Reader& reader, std::vector<std::string>& audience) {
  const std::string_view value = reader.Skip();
  // The value is taken in as a whole before its shape is judged, so a number that no double
  // holds is reported as such even where a number is the wrong shape anyway.
  if (const auto literal = json::FindOutOfRangeNumber(value)) {
    return Fail(OutOfRangeMessage(*literal));
  }
  json::Reader aud(value);
  switch (aud.Peek()) {
    case json::Kind::kNull:
      return {};
    case json::Kind::kString:
      audience.resize(1);
      aud.ReadString(audience.front());
      return {};
    case json::Kind::kArray: {
      std::vector<std::string> entries;
      aud.EnterArray();
      while (aud.NextElement()) {
        if (aud.Peek() != json::Kind::kString) return Fail("invalid type for claim");
        aud.ReadString(entries.emplace_back());
      }
      audience = std::move(entries);
      return {};
    }
    default:
      return Fail("invalid type for claim");
  }
}

}  // namespace

std::string EncodeClaims(const JwtPayloadClaims& claims) {
  std::string out;
  out.reserve(96 + claims.Issuer.size() + claims.UserId.size() + claims.Role.size());
  out.push_back('{');
  const auto key = [&out](std::string_view name) {
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, name);
    out.push_back(':');
  };
  const auto text = [&](std::string_view name, const std::string& value) {
    key(name);
    json::AppendString(out, value);
  };
  const auto date = [&](std::string_view name, const std::optional<NumericDate>& value) {
    if (!value) return;
    key(name);
    AppendDecimal(out, *value);
  };
  if (!claims.Issuer.empty()) text("iss", claims.Issuer);
  if (!claims.Subject.empty()) text("sub", claims.Subject);
  if (!claims.Audience.empty()) {
    key("aud");
    out.push_back('[');
    for (std::size_t i = 0; i < claims.Audience.size(); ++i) {
      if (i != 0) out.push_back(',');
      json::AppendString(out, claims.Audience[i]);
    }
    out.push_back(']');
  }
  date("exp", claims.ExpiresAt);
  date("nbf", claims.NotBefore);
  date("iat", claims.IssuedAt);
  if (!claims.ID.empty()) text("jti", claims.ID);
  text("UserId", claims.UserId);
  text("Role", claims.Role);
  out.push_back('}');
  return out;
}

Result<JwtPayloadClaims> DecodeClaims(std::string_view json) {
  const auto value = json::CheckWholeText(json);
  if (!value) return Fail(value.error());
  // The time and audience claims fail at once; a text claim of the wrong type is only noted,
  // and reported at the end when nothing else failed.
  JwtPayloadClaims claims;
  const json::Field fields[] = {
      {"iss", claims.Issuer},
      {"sub", claims.Subject},
      json::Field::Custom<ReadAudience>("aud", claims.Audience),
      json::Field::Custom<ReadNumericDate>("exp", claims.ExpiresAt),
      json::Field::Custom<ReadNumericDate>("nbf", claims.NotBefore),
      json::Field::Custom<ReadNumericDate>("iat", claims.IssuedAt),
      {"jti", claims.ID},
      {"UserId", claims.UserId},
      {"Role", claims.Role},
  };
  if (auto read = json::ReadCheckedRecord(*value, "JwtPayloadClaims", fields); !read) {
    return Fail(std::move(read).error());
  }
  return claims;
}

Result<std::optional<std::string>> DecodeHeaderAlg(std::string_view json) {
  const auto value = json::CheckWholeText(json);
  if (!value) return Fail(value.error());
  json::Reader reader(*value);
  const json::Kind top = reader.Peek();
  if (top == json::Kind::kNull) return std::nullopt;
  if (top != json::Kind::kObject) return Fail(json::WrongTopLevelMessage(top, "object"));
  // Every member value is taken in, so any number in the header must fit a double.
  if (const auto literal = json::FindOutOfRangeNumber(*value)) {
    return Fail(OutOfRangeMessage(*literal));
  }
  std::optional<std::string> alg;
  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    // Header members are matched exactly, and the last "alg" decides.
    if (*key != "alg" || reader.Peek() != json::Kind::kString) {
      if (*key == "alg") alg.reset();
      reader.Skip();
      continue;
    }
    reader.ReadString(alg.emplace());
  }
  return alg;
}

}  // namespace tarnwick
