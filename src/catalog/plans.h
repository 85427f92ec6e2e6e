// Hardware tiers and model plans: which files run on this machine for a tier and mode, whether a
// catalog entry fits, which files of a plan are on disk and where they lie for loading.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/hardware.h"
#include "catalog/catalog.h"
#include "kernel/engine_handle.h"

namespace sw {

// One choice of files for a tier and mode, with its display texts. make_plan fills it by position,
// so a changed field order must be carried over there.
struct ModelPlan {
  HardwareTier tier = HardwareTier::C;
  ModelMode mode = ModelMode::Quality;
  std::string tierLabel;
  std::string summary;
  ModelFileSpec primary;
  // No value when the plan has no such file, which differs from a file that is merely not
  // installed.
  std::optional<ModelFileSpec> draft;
  std::optional<ModelFileSpec> visionMmproj;
};

// What model_readiness found on disk for one plan.
struct ModelReadiness {
  std::string modelsDir;
  bool primaryReady = false;
  bool draftReady = false;
  // Tells a plan without a vision file from one whose file is missing; visionReady is false in
  // both cases.
  bool visionSupported = false;
  bool visionReady = false;
  // Size of the ".part" file beside the final name, 0 when there is none.
  std::uint64_t primaryPartialBytes = 0;
  std::uint64_t draftPartialBytes = 0;
  std::uint64_t visionPartialBytes = 0;
};

// Paths for loading. The primary one exists when resolve_model_paths returns; the others are set
// only if their files were found.
struct ModelPaths {
  std::filesystem::path primaryPath;
  std::optional<std::filesystem::path> draftPath;
  std::optional<std::filesystem::path> mmprojPath;
};

std::string tier_label(const HardwareProfile& hw, HardwareTier tier);
ModelPlan plan_for_tier(HardwareTier tier, ModelMode mode);
ModelPlan plan_for_hardware(const HardwareProfile& hw, HardwareTier tier, ModelMode mode);
ModelPlan plan_from_entry(HardwareTier tier, const CatalogModelEntry& entry);
ModelPlan default_model_plan(AppState& state, const AppHandle& app, ModelMode mode);
ModelPlan current_model_plan(AppState& state, const AppHandle& app);
ModelMode current_model_mode(AppState& state);
// The reason as text for the user, or no value when the entry fits.
std::optional<std::string> incompatibility_reason(const CatalogModelEntry& entry, const HardwareProfile& hw);
Result<ModelReadiness> model_readiness(const AppHandle& app, const ModelPlan& plan);
Result<ModelPaths> resolve_model_paths(const AppHandle& app, const ModelPlan& plan);
std::uint64_t file_size_or_zero(const std::filesystem::path& path);
bool is_regular_model_file(const std::filesystem::path& path);

Json to_json(const ModelPlan& plan);
Json to_json(const ModelReadiness& r);
Json serialize_model_paths(const ModelPaths& p);

}  // namespace sw
