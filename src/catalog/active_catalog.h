// The catalog in force (verified remote cache merged with the built-in list, else the built-in list)
// and the catalog view of the model manager.
#pragma once
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "catalog/catalog.h"

namespace sw {

struct ActiveCatalog {
  std::uint32_t schemaVersion = 1;
  std::string catalogVersion;
  std::string publishedAt;
  std::vector<CatalogModelEntry> models;
  std::string source;
};

struct CatalogModelStatus {
  CatalogModelEntry entry;
  bool installed = false;
  std::uint64_t installedBytes = 0;
  std::uint64_t partialBytes = 0;
  bool compatible = false;
  std::optional<std::string> incompatibilityReason;
  bool active = false;
  bool recommendedForDevice = false;
};

struct CatalogStatus {
  std::string catalogVersion;
  std::string source;
  bool signatureVerified = true;
  HardwareTier hardwareTier = HardwareTier::C;
  std::string hardwareTierLabel;
  std::uint64_t totalInstalledBytes = 0;
  std::vector<CatalogModelStatus> models;
};

ActiveCatalog load_active_catalog(const AppHandle& app);
Result<CatalogStatus> build_catalog_status(const AppHandle& app, AppState& state);
Json serialize_catalog_status(const CatalogStatus& status);

}  // namespace sw
