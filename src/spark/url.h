// Appliance addresses: which addresses are acceptable and their one normal form. Plain HTTP is allowed
// only for hosts of the user's own network or mesh VPN; HTTPS for any host.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace sw {

// The private DNS suffix under which the Tailscale mesh VPN names its machines (MagicDNS).
inline constexpr std::string_view kMeshVpnDnsSuffix = "ts.net";

struct ParsedHost {
  enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
  std::string domain;  // lower case, ASCII form
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// A URL of the http or https scheme, parsed by the WHATWG URL Standard's rules for special schemes.
struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string username, password;
  bool has_password = false;  // a ':' separated a password in the user info, even an empty one
  ParsedHost host;
  int port = -1;  // -1: none (or the scheme's default)
  std::string path;  // serialised path, always starting with "/"
  bool has_query = false, has_fragment = false;
};

// Parses an absolute http/https URL; nothing for any other scheme or a failure of the rules.
std::optional<ParsedUrl> parse_special_url(std::string_view input);
std::string serialize_host(const ParsedHost& host);

bool is_private_ipv4(std::uint32_t addr);  // host byte order
bool is_private_appliance_host(const ParsedHost& host);

// The normal form of an appliance address, or one of the address sentences.
Result<std::string> validate_appliance_url(std::string_view input);

}  // namespace sw
