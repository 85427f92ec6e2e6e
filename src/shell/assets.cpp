/*
 * Looks up embedded files by a linear scan of the table and builds the policy from the script
 * hashes.
 */
#include "shell/assets.h"

namespace sw::shell {

std::span<const EmbeddedAsset> all_assets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const auto& a : all_assets())
    if (a.path == path) return &a;
  return nullptr;
}

std::vector<std::string> csp_hashes(std::string_view) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kScriptHashCount; ++i) out.emplace_back(kScriptHashes[i]);
  return out;
}

std::string content_security_policy() {
  std::string script = "script-src 'self'";
  // Hashes go in as they stand, so each entry must already carry its single quotes and algorithm
  // prefix.
  for (const auto& h : csp_hashes("/index.html")) script += " " + h;
  return "default-src 'self'; " + script +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src ipc:";
}

}  // namespace sw::shell
