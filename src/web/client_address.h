#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace tarnwick::web {

// The proxies whose X-Forwarded-For header is believed (TARNWICK_TRUSTED_PROXIES): addresses
// and CIDR ranges, IPv4 and IPv6, separated by commas and blanks. Empty by default, and then the
// client is always the connection's peer.
class TrustedProxies {
 public:
  TrustedProxies() = default;

  // Reads `text` ("10.0.0.0/8, 192.168.1.7, fd00::/8"); an entry that is no address or range
  // is reported as a bad setting of `name` and left out.
  [[nodiscard]] static TrustedProxies Parse(std::string_view name, std::string_view text);

  [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
  // Whether `address` (the text of an IPv4 or IPv6 address) lies in one of the ranges.
  [[nodiscard]] bool Trusts(std::string_view address) const;

  // Who the client is: `peer` itself, unless `peer` is trusted; then the right-most address of
  // the X-Forwarded-For values (each header's list in order, the headers in arrival order) that
  // is not trusted, or the left-most one when all are.
  [[nodiscard]] std::string_view ClientOf(std::string_view peer,
                                          const std::vector<std::string_view>& forwarded_for) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> address{};  // IPv4 as IPv4-mapped IPv6
    unsigned prefix = 128;
  };
  [[nodiscard]] static std::optional<std::array<std::uint8_t, 16>> ReadAddress(
      std::string_view text);

  std::vector<Range> ranges_;
};

// The process's proxies, read from the environment on first use (at start-up).
[[nodiscard]] const TrustedProxies& DefaultTrustedProxies();

// The client of the request in `ctx` by `proxies`: its peer address, or the address a trusted
// proxy forwarded. The view lives as long as the request.
[[nodiscard]] std::string_view ClientAddress(const Context& ctx, const TrustedProxies& proxies);

}  // namespace tarnwick::web
