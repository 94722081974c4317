// Who the client of a request is, with and without trusted proxies.
#include "web/client_address.h"

#include <gtest/gtest.h>

#include "base/setting.h"

namespace tarnwick::web {
namespace {

TEST(TrustedProxies, TheRightMostAddressThatIsNotTrustedIsTheClient) {
  // The separators are mixed on purpose: comma with space, comma alone, space alone.
  const TrustedProxies proxies =
      TrustedProxies::Parse("TEST_PROXIES", "10.0.0.0/8, 192.168.1.7,fd00::/8 ::1");
  const struct {
    const char* name;
    std::string_view peer;
    // One element per header line; an element may itself hold several comma-separated addresses.
    std::vector<std::string_view> forwarded_for;
    std::string_view client;
  } cases[] = {
      {"an untrusted peer's header is ignored", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"a trusted peer without a header", "10.1.2.3", {}, "10.1.2.3"},
      {"the proxy's own hop", "10.1.2.3", {"198.51.100.1"}, "198.51.100.1"},
      {"a forged left part is not believed",
       "192.168.1.7",
       {"1.1.1.1, 198.51.100.1 , 10.9.9.9"},
       "198.51.100.1"},
      {"headers read in arrival order",
       "::1",
       {"198.51.100.1", "10.0.0.5, 10.0.0.6"},
       "198.51.100.1"},
      {"an IPv6 client behind an IPv6 proxy", "fd12::1", {"2001:db8::7"}, "2001:db8::7"},
      {"all trusted: the left-most", "10.0.0.1", {"10.0.0.2, 192.168.1.7"}, "10.0.0.2"},
      {"an entry that is no address is the client", "10.0.0.1", {"unknown, 10.0.0.2"}, "unknown"},
      {"a range's bounds", "11.0.0.1", {"1.1.1.1"}, "11.0.0.1"},
      {"a single address is not a range", "192.168.1.8", {"1.1.1.1"}, "192.168.1.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxies.ClientOf(c.peer, c.forwarded_for), c.client);
  }
  EXPECT_TRUE(TrustedProxies().empty());
  EXPECT_EQ(TrustedProxies().ClientOf("10.0.0.1", {"1.1.1.1"}), "10.0.0.1");
}

TEST(TrustedProxies, EntriesThatAreNoAddressOrRangeAreBadSettings) {
  // The prefixes 33 and 129 are one past the 32 and 128 bits of an IPv4 and an IPv6 address; the
  // last two have an empty and a non-numeric prefix.
  for (const char* text : {"10.0.0.0/33", "fd00::/129", "banana", "10.0.0.0/", "10.0.0.0/x"}) {
    SCOPED_TRACE(text);
    const TrustedProxies proxies = TrustedProxies::Parse("TEST_BAD_PROXIES", text);
    EXPECT_TRUE(proxies.empty());
    const std::string expected = std::string("TEST_BAD_PROXIES=\"") + text +
                                 "\" is not a list of IP addresses and CIDR ranges "
                                 "(\"10.0.0.0/8, ::1\")";
    // Searched rather than compared whole, so complaints about other settings do not matter.
    const std::vector<std::string> bad = BadSettings();
    EXPECT_NE(std::find(bad.begin(), bad.end(), expected), bad.end());
  }
  EXPECT_FALSE(TrustedProxies::Parse("TEST_BAD_PROXIES", "banana, 10.0.0.0/8").empty());
}

}  // namespace
}  // namespace tarnwick::web
