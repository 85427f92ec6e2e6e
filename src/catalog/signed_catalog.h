// The remotely published catalog: minisign verification (prehashed signatures only) against the pinned
// key, the content checks, the downgrade rule, the refresh command and the verified cache.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "catalog/catalog.h"
#include "net/http_client.h"

namespace sw {

struct SignedModelCatalog {
  std::uint32_t schemaVersion = 0;
  std::string catalogVersion;
  std::string publishedAt;
  std::vector<CatalogModelEntry> models;
};

inline constexpr std::size_t kCatalogCap = 524288;
inline constexpr std::size_t kSignatureCap = 16384;

// The pinned key text (build-time setting; in test-hook builds the environment may replace it).
std::string pinned_catalog_public_key();

Result<SignedModelCatalog> read_signed_model_catalog(std::string_view json_text);
Result<SignedModelCatalog> verify_signed_catalog(std::string_view payload, std::string_view signature);
Result<std::string> decode_minisign_text(std::string_view text);
// Minisign verification over OpenSSL: prehashed (BLAKE2b-512) signatures only, key id, signature and
// global signature over the trusted comment. Errors are short reasons.
Status minisign_verify(std::string_view public_key_file, std::string_view signature_file, std::string_view payload);

Status validate_catalog(const SignedModelCatalog& catalog);
Status validate_companion_file(const ModelFileSpec& spec, std::string_view label);
bool is_safe_model_filename(std::string_view name);
bool has_control_chars(std::string_view text);
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);
bool is_catalog_downgrade(std::string_view candidate, std::string_view active);

Result<std::filesystem::path> catalog_cache_path(const AppHandle& app);
Result<std::filesystem::path> catalog_signature_cache_path(const AppHandle& app);
Status create_catalog_cache_dir(const std::filesystem::path& dir);
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The temporary name beside `path`: its extension replaced by 32 hex digits and ".tmp".
std::filesystem::path catalog_tmp_path(const std::filesystem::path& path);

// Fetches one capped body: the announced length is checked first, then every chunk.
Result<std::pair<long, std::string>> fetch_capped(const HttpClient& client, const std::string& url, std::string_view label,
                                                  std::size_t cap, std::string& transport_error);

// The refresh command body; answers the catalog status JSON.
Task<Result<Json>> refresh_signed_catalog(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace sw
