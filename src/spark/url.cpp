// A small parser for http and https URLs following the WHATWG URL Standard (the special-scheme rules:
// ignored slashes after the scheme, backslash as slash, user info up to the last "@", host parsing with
// percent-decoding, IDNA to ASCII (libidn2, UTS #46 non-transitional), IPv4 in all its notations,
// bracketed IPv6, default ports dropped, dot segments of the path resolved).
#include "spark/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "spark/text.h"
#include "util/trim.h"

namespace sw {

namespace {

constexpr const char* kEnterUrl = "Enter your Spark appliance URL (e.g. http://10.0.0.42:9443).";
constexpr const char* kInvalidUrl = "Invalid Spark appliance URL format.";
constexpr const char* kCredentials = "Spark appliance URL must not contain username or password.";
constexpr const char* kQuery = "Spark appliance URL must not contain query or fragment parameters.";
constexpr const char* kPath = "Spark appliance URL should be a bare host and port (no path).";
constexpr const char* kPlainHttp =
    "Plain HTTP is only allowed for private LAN / .local / Tailscale addresses. Use HTTPS for public hosts.";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decodes once, without looking at its own output: "%41" gives 4 * 16 + 1 = 65, "A". An incomplete
// or non-hex escape stays as it is, and its "%" makes parse_host refuse the name later.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal with 0x; nothing when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) d = hex_value(c);
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // "0x1F" gives 31 and "010" gives 8, while "08" fails above. The cap after each digit keeps a
    // long number from wrapping round to a small one.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: far above any valid part
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. Once this says yes, a failed parse_ipv4 makes
// the host invalid; it is not tried as a name. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Needed for "09", which ipv4_number refuses as octal but which must still not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave. In "192.168.257" three parts give a
  // limit of 2^16, and 257 lands in the low two bytes as 1.1, so the address is 192.168.1.1. One
  // part alone shifts by 32, hence the 64-bit type.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// slot is the next group to fill; compress is the slot just after a "::", or -1 if none was seen.
// Groups after the gap are first stored right behind it and moved to the end once their number is
// known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int slot = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap takes up one slot itself, so "::" stands for at least one zero group.
    compress = ++slot;
  }
  while (p < in.size()) {
    if (slot == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the size of each gap open.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++slot;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal part of an IPv4 tail, so go
      // back and read them again. The tail needs two slots, hence the limit of 6.
      p -= static_cast<std::size_t>(length);
      if (slot > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!ascii_digit(at(p))) return std::nullopt;
        while (ascii_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one group: 192 then 168 gives 0xC0, then 0xC0 * 0x100 + 168 =
        // 0xC0A8.
        a[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(slot)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++slot;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(value);
    ++slot;
  }
  // Moves the groups behind the gap to the end, last one first. For "::1" the 1 sits in slot 1
  // with compress 1 and slot 2, so one swap exchanges a[7] and a[1]. Without a gap, all eight
  // groups must have been given.
  if (compress != -1) {
    int swaps = slot - compress;
    slot = 7;
    while (slot != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(slot)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --slot;
      --swaps;
    }
  } else if (slot != 8) {
    return std::nullopt;
  }
  return a;
}

// Checked after decoding, so "a%2Fb" is caught as "a/b". A "%" left in the name is refused as
// well.
bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// Plain ASCII names are just lower-cased. Names with other characters, or with a label that starts
// with "xn--", go through libidn2, so that encoded labels are checked too.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii_lower(domain);
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lowered;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !out) {
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string result = ascii_lower(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<ParsedHost> parse_host(std::string_view input) {
  ParsedHost h;
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the length minus 2 below cannot wrap.
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    h.kind = ParsedHost::Kind::Ipv6;
    h.ipv6 = *v6;
    return h;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    h.kind = ParsedHost::Kind::Ipv4;
    h.ipv4 = *v4;
    return h;
  }
  h.domain = *ascii;
  return h;
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// The path is not decoded elsewhere, so the escaped spellings of a dot have to be recognised here.
bool double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string serialize_path(std::string_view raw) {
  // `raw` starts after the authority; it is empty or begins with a slash.
  std::vector<std::string> segments;
  std::size_t i = raw.empty() ? 0 : 1;
  for (;;) {
    std::size_t end = i;
    while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
    auto seg = raw.substr(std::min(i, raw.size()), end - std::min(i, raw.size()));
    bool last = end >= raw.size();
    // A closing dot segment leaves an empty one behind, so the path ends in a slash: "/a/.." drops
    // "a" and gives "/", while "/a/../b" gives "/b". A ".." at the root removes nothing.
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(seg);
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// The stages run left to right, each on what the one before left over: scheme, authority, user
// info, host and port, then path. User info, query and fragment are only recorded, and it is up to
// validate_appliance_url to refuse them.
std::optional<ParsedUrl> parse_special_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped, tabs and newlines removed everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  ParsedUrl url;
  auto colon = in.find(':');
  if (colon == std::string::npos) return std::nullopt;
  url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(in).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  std::size_t auth_end = 0;
  while (auth_end < rest.size() && rest[auth_end] != '/' && rest[auth_end] != '\\' && rest[auth_end] != '?' &&
         rest[auth_end] != '#')
    ++auth_end;
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = rest.substr(auth_end);

  // The last "@" ends the user info: in "a@b@host" the host is "host" and the user "a@b".
  auto at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto sep = info.find(':');
    url.username = std::string(info.substr(0, sep));
    if (sep != std::string_view::npos) {
      url.has_password = true;
      url.password = std::string(info.substr(sep + 1));
    }
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return std::nullopt;
  }

  // The port follows the last ':' outside brackets.
  std::string_view host_text = hostport;
  std::string_view port_text;
  bool inside = false;
  std::size_t port_colon = std::string_view::npos;
  // Colons inside brackets belong to the address: "[::1]:9443" splits into "[::1]" and "9443". In
  // "h:1:2" the port text is "1:2", which fails the digit test.
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') inside = true;
    else if (hostport[i] == ']') inside = false;
    else if (hostport[i] == ':' && !inside) {
      port_colon = i;
      break;
    }
  }
  if (port_colon != std::string_view::npos) {
    host_text = hostport.substr(0, port_colon);
    port_text = hostport.substr(port_colon + 1);
  }
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  // "host:" with nothing after the colon counts as having no port.
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), ascii_digit)) return std::nullopt;
    std::uint64_t port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    int def = url.scheme == "http" ? 80 : 443;
    // The scheme's default port becomes -1, which validate_appliance_url leaves out of the normal
    // form: 80 vanishes under http but stays under https.
    url.port = static_cast<int>(port) == def ? -1 : static_cast<int>(port);
  }

  auto q = after.find('?');
  auto f = after.find('#');
  if (f != std::string_view::npos) url.has_fragment = true;
  // A "?" after the "#" is part of the fragment and starts no query.
  if (q != std::string_view::npos && (f == std::string_view::npos || q < f)) url.has_query = true;
  // npos is the largest value, so min picks whichever mark comes first; with neither, the clamp to
  // the size takes everything.
  auto path_end = std::min(q, f);
  url.path = serialize_path(after.substr(0, std::min(path_end, after.size())));
  return url;
}

std::string serialize_host(const ParsedHost& h) {
  switch (h.kind) {
    case ParsedHost::Kind::Domain:
      return h.domain;
    case ParsedHost::Kind::Ipv4:
      return std::to_string(h.ipv4 >> 24) + "." + std::to_string((h.ipv4 >> 16) & 255) + "." +
             std::to_string((h.ipv4 >> 8) & 255) + "." + std::to_string(h.ipv4 & 255);
    case ParsedHost::Kind::Ipv6: {
      // The first longest run of two or more zero groups is compressed.
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        if (h.ipv6[static_cast<std::size_t>(i)] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && h.ipv6[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
      }
      static constexpr char digits[] = "0123456789abcdef";
      std::string out = "[";
      bool ignore0 = false;
      for (int i = 0; i < 8; ++i) {
        if (ignore0 && h.ipv6[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        // The group before the gap has already written its colon, so one more completes "::"; only
        // a gap at the start writes both. The groups fe80, six zeros and 1 come out as
        // "[fe80::1]".
        if (i == best) {
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        std::string slot;
        unsigned v = h.ipv6[static_cast<std::size_t>(i)];
        do { slot.insert(slot.begin(), digits[v & 15]); v >>= 4; } while (v);
        out += slot;
        if (i != 7) out += ":";
      }
      return out + "]";
    }
  }
  return {};
}

bool is_private_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0x64400000, 10);
}

// Goes by the written name or address alone; nothing is looked up. This is what lets plain HTTP
// through in validate_appliance_url, so widening it widens where unencrypted traffic may go.
bool is_private_appliance_host(const ParsedHost& h) {
  switch (h.kind) {
    case ParsedHost::Kind::Domain: {
      auto name = ascii_lower(h.domain);
      // The added dot demands a whole label, so a name that just ends in the same letters does not
      // match.
      std::string mesh = "." + std::string(kMeshVpnDnsSuffix);
      return name == "localhost" || name.ends_with(".local") || name.ends_with(mesh);
    }
    case ParsedHost::Kind::Ipv4:
      return is_private_ipv4(h.ipv4);
    case ParsedHost::Kind::Ipv6: {
      const auto& p = h.ipv6;
      bool loopback = std::all_of(p.begin(), p.begin() + 7, [](std::uint16_t v) { return v == 0; }) && p[7] == 1;
      auto b0 = p[0] >> 8, b1 = p[0] & 0xFF;
      // fc00::/7 is the unique local range and fe80::/10 the link-local one, whose second byte
      // runs from 0x80 to 0xBF.
      return loopback || b0 == 0xFC || b0 == 0xFD || (b0 == 0xFE && b1 >= 0x80 && b1 <= 0xBF);
    }
  }
  return false;
}

Result<std::string> validate_appliance_url(std::string_view input) {
  std::string_view text = trim_white_space(input);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fail(kEnterUrl);
  std::string full(text);
  // Without a scheme http is assumed, so a public name typed bare is refused by the plain HTTP
  // rule below.
  if (!full.starts_with("http://") && !full.starts_with("https://")) full = "http://" + full;
  auto url = parse_special_url(full);
  if (!url) return fail(kInvalidUrl);
  if (!url->username.empty() || url->has_password) return fail(kCredentials);
  if (url->has_query || url->has_fragment) return fail(kQuery);
  if (url->path != "/") return fail(kPath);
  if (url->scheme == "http" && !is_private_appliance_host(url->host)) return fail(kPlainHttp);
  std::string out = url->scheme + "://" + serialize_host(url->host);
  if (url->port >= 0) out += ":" + std::to_string(url->port);
  return out;
}

}  // namespace sw
