// The front end embedded in the executable: one entry a file of the build output, looked up by its
// exact path ("/index.html"), and the hashes of its scripts for the content-security policy.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw::shell {

struct EmbeddedAsset {
  std::string_view path;  // with the leading slash
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;

// Exact lookup; nothing for a path that is not in the table.
const EmbeddedAsset* find_asset(std::string_view path);
// The entries in table order.
std::span<const EmbeddedAsset> all_assets();
// The script hashes for a page: the global ones (the page skeleton has no inline script).
std::vector<std::string> csp_hashes(std::string_view page);

// The page's content-security policy, with the build's script hashes in script-src.
std::string content_security_policy();

}  // namespace sw::shell
