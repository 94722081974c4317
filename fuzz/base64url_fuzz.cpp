// The base64url decoder on arbitrary text, and the encoder on arbitrary bytes. Decoding what was
// encoded gives the bytes back; a fault names a position inside the text.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/crypto/base64url.h"

using tarnwick::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = tarnwick::crypto::Base64UrlDecode(input);
  if (decoded) {
    auto again = tarnwick::crypto::Base64UrlDecode(tarnwick::crypto::Base64UrlEncode(*decoded));
    Check(again.has_value() && *again == *decoded, "decoded bytes survive encoding");
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& message = decoded.error().message;
    Check(message.starts_with(kPrefix), "the fault text", message);
    std::size_t position = 0;
    auto [end, ec] =
        std::from_chars(message.data() + kPrefix.size(), message.data() + message.size(), position);
    Check(ec == std::errc() && end == message.data() + message.size() && position < size,
          "the fault names a position inside the text", message);
  }
  const std::string encoded = tarnwick::crypto::Base64UrlEncode(input);
  auto back = tarnwick::crypto::Base64UrlDecode(encoded);
  Check(back.has_value() && *back == input, "encoded bytes decode to themselves", encoded);
  return 0;
}
