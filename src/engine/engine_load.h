// Loading the one model: the match test against what is loaded, the bounded wait for running work, the
// integrity check of every file, and the counted blocking load.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/hardware.h"
#include "kernel/runtime.h"
#include "kernel/engine_handle.h"
#include "kernel/engine_status.h"

namespace sw {

// What a plan asks the engine to load, with the files resolved on disk.
struct LoadTarget {
  std::string model_id;    // the plan primary's id
  std::string model_name;  // the plan primary's display name
  HardwareTier tier = HardwareTier::C;
  ModelMode mode = ModelMode::Quality;
  std::filesystem::path primary_path;
  std::optional<std::string> primary_sha256;
  std::optional<std::filesystem::path> mmproj_path;  // present when the plan has a projector on disk
  std::optional<std::string> mmproj_sha256;          // the plan projector's expected digest
  std::optional<std::filesystem::path> draft_path;
  std::optional<std::string> draft_sha256;
};

// The steps of a load that reach outside the engine: the integrity check and the bridge.
struct ModelLoaderOps {
  // The computed digest, or the refusal sentence; `cancel` stops the hash.
  std::function<Result<std::string>(const std::filesystem::path&, const std::string& expected,
                                    std::shared_ptr<std::atomic<bool>> cancel)>
      verify;
  std::function<Result<llama_bridge*>(const std::filesystem::path& primary, const std::optional<std::filesystem::path>& mmproj,
                                      const std::optional<std::filesystem::path>& draft, HardwareTier, ModelMode,
                                      const HardwareProfile&)>
      load;
  std::function<bool(const llama_bridge*)> has_vision;
  std::function<bool(const llama_bridge*)> has_draft;
  std::function<ModelPlacement(const llama_bridge*)> placement;  // may be empty: the status then has none
};
// Where a bridge handle's model runs, from the bridge.
ModelPlacement bridge_placement(const llama_bridge* h);

// The real steps: SHA-256 check of the models subsystem and the bridge's loader.
std::shared_ptr<const ModelLoaderOps> default_loader_ops();

// A file as it is on disk now; none when its metadata cannot be read or it is not a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& p);
bool same_file_identity(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b);

// Whether the loaded model serves the target (the draft's use takes no part).
bool loaded_model_matches(const LoadedModel& m, const LoadTarget& target,
                          const std::optional<std::filesystem::path>& desired_projector,
                          const std::optional<FileIdentity>& desired_draft);

inline constexpr const char* kEngineWindingDown = "Previous engine operation is still winding down. Please retry in a moment.";
inline constexpr const char* kEngineShuttingDown = "Application is shutting down.";

// Makes the engine serve the target under the load lock; answers the engine's status or the sentence.
Task<Result<EngineStatus>> ensure_model_loaded(EngineHandle engine, LoadTarget target, HardwareProfile hardware,
                                               std::shared_ptr<const ModelLoaderOps> ops);

// abort_engine on the blocking pool.
Task<void> abort_engine_task(EngineHandle engine);

}  // namespace sw
