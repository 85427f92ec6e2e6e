// Appliance address rules: accepted addresses and their normal form, and every refusal sentence.
#include <gtest/gtest.h>

#include "spark/url.h"

namespace sw {
namespace {

// Tables of addresses are run through validate_appliance_url, which answers either a normalised
// URL or one of the sentences held in these constants. Accepted results are fed back in to show
// that they no longer change. Plain HTTP is tied to private addresses and local names, while HTTPS
// also admits public hosts, so several addresses appear with both schemes or on both sides of a
// range limit. The last test checks the IPv4 ranges directly as numbers.
constexpr const char* kEnter = "Enter your Spark appliance URL (e.g. http://10.0.0.42:9443).";
constexpr const char* kInvalid = "Invalid Spark appliance URL format.";
constexpr const char* kCreds = "Spark appliance URL must not contain username or password.";
constexpr const char* kQuery = "Spark appliance URL must not contain query or fragment parameters.";
constexpr const char* kPath = "Spark appliance URL should be a bare host and port (no path).";
constexpr const char* kHttp =
    "Plain HTTP is only allowed for private LAN / .local / Tailscale addresses. Use HTTPS for public hosts.";

TEST(ApplianceUrl, AcceptedAddressesAnswerTheirNormalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.42:9443", "http://10.0.0.42:9443"},
      {"  10.0.0.42:9443///\t", "http://10.0.0.42:9443"},
      {"\u00a010.0.0.42:9443\u3000", "http://10.0.0.42:9443"},
      {"http://10.0.0.42:80", "http://10.0.0.42"},
      {"https://10.0.0.42:443", "https://10.0.0.42"},
      {"https://10.0.0.42:8443", "https://10.0.0.42:8443"},
      {"http://Spark-Box.LOCAL:9443", "http://spark-box.local:9443"},
      {"https://203.0.113.7:9443", "https://203.0.113.7:9443"},
      {"http://172.31.255.255", "http://172.31.255.255"},
      {"http://100.127.0.1", "http://100.127.0.1"},
      {"http://169.254.1.1", "http://169.254.1.1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9443", "http://localhost:9443"},
      {"http://spark.tail1234.ts.net", "http://spark.tail1234.ts.net"},
      {"http://[fe80::1]:9443", "http://[fe80::1]:9443"},
      {"http://[FD00::0001]", "http://[fd00::1]"},
      {"http://[::1]", "http://[::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
      {"http://0x0a.0.0.1", "http://10.0.0.1"},
      {"http://012.1", "http://10.0.0.1"},
      {"http://167772161", "http://10.0.0.1"},
      {"http:///10.0.0.42", "http://10.0.0.42"},
      {"http://10.0.0.42:0080", "http://10.0.0.42"},
      {"http://10.0.0.42/.", "http://10.0.0.42"},
      {"https://B\u00fccher.example", "https://xn--bcher-kva.example"},
      {"https://%65xample.com", "https://example.com"},
  };
  for (const auto& [in, out] : cases) {
    auto r = validate_appliance_url(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
    // Stored addresses are normalised again when the pairing file is read, so a second pass must
    // not alter them.
    auto again = validate_appliance_url(*r);
    ASSERT_TRUE(again) << *r;
    EXPECT_EQ(*again, *r) << "the normal form is stable";
  }
}

TEST(ApplianceUrl, RefusedAddressesAnswerTheirSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"", kEnter},
      {"  \t ", kEnter},
      {"///", kEnter},
      {"http://", kHttp},
      {"http://@", kInvalid},
      {"http://10.0.0.42:99999", kInvalid},
      {"http://10.0.0.42:9x", kInvalid},
      {"http://1.2.3.256", kInvalid},
      {"http://[::1", kInvalid},
      {"http://[1:2:3]", kInvalid},
      {"http://exa mple.local", kInvalid},
      {"ftp://10.0.0.42", kPath},
      {"http://user@10.0.0.42", kCreds},
      {"http://:secret@10.0.0.42", kCreds},
      {"http://user:pw@10.0.0.42:9443", kCreds},
      {"http://10.0.0.42:9443?", kQuery},
      {"http://10.0.0.42:9443#a", kQuery},
      {"http://10.0.0.42:9443/v1", kPath},
      {"HTTP://10.0.0.42", kPath},
      {"http://203.0.113.7:9443", kHttp},
      {"http://172.32.0.1", kHttp},
      {"http://100.128.0.1", kHttp},
      {"http://0.0.0.0", kHttp},
      {"http://255.255.255.255", kHttp},
      {"http://224.0.0.1", kHttp},
      {"http://[::ffff:10.0.0.42]", kHttp},
      {"http://[2001:db8::1]", kHttp},
      {"http://example.com", kHttp},
      {"http://evil-ts.net", kHttp},
      {"http://localhost.", kHttp},
  };
  for (const auto& [in, msg] : cases) {
    auto r = validate_appliance_url(in);
    ASSERT_FALSE(r) << in << " answered " << *r;
    EXPECT_EQ(r.error(), msg) << in;
  }
}

TEST(ApplianceUrl, PrivateIpv4Ranges) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {0x0A000000, true},  {0x0AFFFFFF, true},  {0x7F000001, true},  {0xA9FE0101, true},  {0xAC100000, true},
      {0xAC1FFFFF, true},  {0xAC200000, false}, {0xC0A80101, true},  {0x64400000, true},  {0x647FFFFF, true},
      {0x64800000, false}, {0x00000000, false}, {0xFFFFFFFF, false}, {0xE0000001, false}, {0x08080808, false},
  };
  for (const auto& [addr, expected] : cases) EXPECT_EQ(is_private_ipv4(addr), expected) << std::hex << addr;
}

}  // namespace
}  // namespace sw
