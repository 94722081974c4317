/*
 * Turns a configured list of addresses and CIDR ranges into 16-byte prefixes and uses them to
 * decide which address a request came from. IPv4 and IPv6 share one form, so a single prefix
 * comparison serves both. The range list is filled while parsing and only read afterwards. The
 * views returned point into the peer text or the header values, so those must outlive the result.
 */
#include "web/client_address.h"

#include <algorithm>
#include <charconv>
#include <ranges>
#include <string>

#include <arpa/inet.h>

#include "base/ascii.h"
#include "base/setting.h"

namespace tarnwick::web {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> TrustedProxies::ReadAddress(std::string_view text) {
  // inet_pton wants a terminated text; the longest IPv6 text is 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> address{};
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    // Bytes 10 and 11 set to 0xff make the IPv4-mapped form ::ffff:a.b.c.d, so an IPv4 client
    // matches the same range whether it is written plainly or mapped.
    address[10] = 0xff;
    address[11] = 0xff;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    std::copy(bytes, bytes + 4, address.begin() + 12);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    std::copy(v6.s6_addr, v6.s6_addr + 16, address.begin());
    return address;
  }
  return std::nullopt;
}

TrustedProxies TrustedProxies::Parse(std::string_view name, std::string_view text) {
  TrustedProxies proxies;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(", \t");
    const std::string_view entry = rest.substr(0, end);
    // Each separator ends an entry, so ", " yields an empty one between its two characters, which
    // is skipped rather than reported.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    auto address = ReadAddress(entry.substr(0, slash));
    unsigned prefix = 128;
    bool good = address.has_value();
    if (good && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [stop, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
      good = error == std::errc() && stop == digits.data() + digits.size() && !digits.empty() &&
             prefix <= (v4 ? 32u : 128u);
      // An IPv4 prefix counts from byte 12 of the mapped form: /8 becomes 104. The range check
      // above must see the number as written, before this shift.
      if (v4) prefix += 96;
    }
    if (!good) {
      ReportBadSetting(name, text, "a list of IP addresses and CIDR ranges (\"10.0.0.0/8, ::1\")");
      continue;
    }
    proxies.ranges_.push_back(Range{.address = *address, .prefix = prefix});
  }
  return proxies;
}

bool TrustedProxies::Trusts(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto bytes = ReadAddress(address);
  if (!bytes) return false;
  for (const Range& range : ranges_) {
    const unsigned whole = range.prefix / 8;
    const unsigned bits = range.prefix % 8;
    if (!std::equal(range.address.begin(), range.address.begin() + whole, bytes->begin())) {
      continue;
    }
    // At prefix 128 `whole` is 16, one past the last byte; `bits` is then 0, which keeps that
    // index from being read.
    if (bits != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
      if ((range.address[whole] & mask) != ((*bytes)[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string_view TrustedProxies::ClientOf(
    std::string_view peer, const std::vector<std::string_view>& forwarded_for) const {
  if (!Trusts(peer)) return peer;
  std::string_view client = peer;
  for (const std::string_view header : std::views::reverse(forwarded_for)) {
    std::string_view list = header;
    while (!list.empty()) {
      const std::size_t comma = list.rfind(',');
      const std::string_view item =
          Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      if (item.empty()) continue;
      client = item;
      // Text that does not parse as an address counts as untrusted, so it ends the walk and is
      // returned as it stands.
      if (!Trusts(item)) return item;
    }
  }
  return client;
}

const TrustedProxies& DefaultTrustedProxies() {
  static const TrustedProxies proxies = [] {
    auto text = SettingText("TARNWICK_TRUSTED_PROXIES");
    return text ? TrustedProxies::Parse("TARNWICK_TRUSTED_PROXIES", *text) : TrustedProxies();
  }();
  return proxies;
}

std::string_view ClientAddress(const Context& ctx, const TrustedProxies& proxies) {
  if (proxies.empty()) return ctx.ClientIp();
  std::vector<std::string_view> forwarded_for;
  for (const auto& [name, value] : ctx.request().headers) {
    if (EqualsIgnoreCase(name, "X-Forwarded-For")) forwarded_for.push_back(value);
  }
  return proxies.ClientOf(ctx.ClientIp(), forwarded_for);
}

}  // namespace tarnwick::web
