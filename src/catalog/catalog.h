// The certified catalog's two records, their JSON forms, and the built-in catalog.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace sw {

// One downloadable file: a primary model, a draft or a vision projector. Equality compares all
// fields, addresses and licence included, so two specs of the same bytes can still differ.
struct ModelFileSpec {
  std::string id;
  std::string displayName;
  std::string filename;
  std::string downloadUrl;
  // A second source for the same file. Built-in specs fill it with the mirror address, while
  // downloadUrl points at the release host.
  std::optional<std::string> officialDownloadUrl;
  std::uint64_t expectedSizeBytes = 0;
  // May be unset, or set to text that is no digest; has_published_digest tests for both.
  std::optional<std::string> expectedSha256;
  bool optional = false;
  std::string license;
  bool operator==(const ModelFileSpec&) const = default;
};

// A model as offered to the user. It repeats the primary file's fields directly instead of nesting
// a spec, and nests only the companions.
struct CatalogModelEntry {
  std::string id;
  std::string displayName;
  std::string filename;
  std::string downloadUrl;
  std::optional<std::string> officialDownloadUrl;
  std::uint64_t expectedSizeBytes = 0;
  // Required when decoding, unlike the digest of a file spec.
  std::string expectedSha256;
  std::string license;
  // Compared with the machine's total RAM in GB; an equal amount is enough.
  std::uint64_t minRamGb = 0;
  bool requiresGpu = false;
  std::uint32_t recommendedCtx = 0;
  std::string category;
  std::string summary;
  // Entries may name the same companion file, so code that adds up sizes must count by filename.
  std::optional<ModelFileSpec> draft;
  std::optional<ModelFileSpec> visionMmproj;
  bool operator==(const CatalogModelEntry&) const = default;
};

// The release host and the public model mirror (build-time settings).
std::string_view release_host();
std::string_view mirror_host();

inline constexpr const char* kBuiltinCatalogVersion = "2026.11.29-phase2-client-fleet";
// The cutoff for a cached catalog: one published earlier is ignored. It has to remain a valid RFC
// 3339 time, since load_active_catalog uses the parsed value directly.
inline constexpr const char* kBuiltinPublishedAt = "2026-11-29T22:00:00Z";

std::vector<CatalogModelEntry> builtin_catalog_entries();
ModelFileSpec spec_inkling_2_mini_ud_q4_k_xl();
ModelFileSpec spec_inkling_2_mini_ud_iq4_xs();
ModelFileSpec spec_inkling_2_mini_ud_q3_k_xl();
ModelFileSpec spec_qwen3_5_9b_ud_q5_k_xl();
ModelFileSpec spec_qwen3_4b_q4_k_m();
ModelFileSpec spec_dspark_inkling_2_mini_q8_0();
ModelFileSpec spec_inkling_2_mini_mmproj_f16();
ModelFileSpec spec_qwen3_5_9b_mmproj_f16();
ModelFileSpec spec_gemma_4_31b_mmproj_f16();

CatalogModelEntry make_catalog_entry(ModelFileSpec primary, std::uint64_t minRamGb, bool requiresGpu,
                                     std::uint32_t recommendedCtx, std::string category, std::string summary,
                                     std::optional<ModelFileSpec> draft, std::optional<ModelFileSpec> visionMmproj);
ModelFileSpec entry_primary_spec(const CatalogModelEntry& entry);
std::vector<ModelFileSpec> catalog_primary_specs(const std::vector<CatalogModelEntry>& entries);
CatalogModelEntry clone_catalog_entry(const CatalogModelEntry& entry);

Json serialize_model_file_spec(const ModelFileSpec& spec);
Json serialize_catalog_entry(const CatalogModelEntry& entry);

// Readers over the checked JSON reader: exact keys, unknown keys skipped, duplicates and missing keys
// refused, every error followed by " at line {} column {}".
Result<ModelFileSpec> read_model_file_spec(std::string_view json_text);
Result<CatalogModelEntry> read_catalog_entry(std::string_view json_text);

}  // namespace sw
