// URL handling of redirects. The input is "<base>\n<location>". Properties: resolving never crashes;
// a redirect the download policy allows is HTTPS to a host that is not private or loopback, whatever
// the base was; the host of an IP literal agrees with the address rules.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/download.h"
#include "net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string base(in.substr(0, nl));
  std::string location(nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1));
  (void)sw::url_scheme(base);
  (void)sw::url_host(base);
  (void)sw::is_forbidden_host(location);
  auto next = sw::resolve_url(base, location);
  if (!next) return 0;
  std::vector<std::string> visited{base};
  if (!sw::model_download_redirect_policy(visited, *next)) {
    auto scheme = sw::url_scheme(*next);
    auto host = sw::url_host(*next);
    if (!scheme || *scheme != "https" || !host || sw::is_forbidden_host(*host)) __builtin_trap();
    in_addr v4{};
    if (inet_pton(AF_INET, host->c_str(), &v4) == 1 && sw::is_forbidden_ipv4(ntohl(v4.s_addr))) __builtin_trap();
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, host->c_str(), v6) == 1 && sw::is_forbidden_ipv6(v6)) __builtin_trap();
  }
  return 0;
}
