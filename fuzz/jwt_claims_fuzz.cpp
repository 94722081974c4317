// Decoded token segments read as claims and as a header, as verification does. Beyond not
// crashing: claims that were read and written out again read back to the same claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/model_utils/jwt_model.h"

using tarnwick::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)tarnwick::DecodeHeaderAlg(json);
  auto claims = tarnwick::DecodeClaims(json);
  if (!claims) {
    Check(!claims.error().message.empty(), "a claims fault has a description");
    return 0;
  }
  const std::string written = tarnwick::EncodeClaims(*claims);
  auto again = tarnwick::DecodeClaims(written);
  Check(again.has_value(), "written claims read back", written);
  Check(tarnwick::EncodeClaims(*again) == written, "a round trip keeps the claims", written);
  Check(again->UserId == claims->UserId && again->Role == claims->Role &&
            again->ExpiresAt == claims->ExpiresAt && again->NotBefore == claims->NotBefore &&
            again->Audience == claims->Audience,
        "a round trip keeps the claims", written);
  return 0;
}
