// The model-changing commands: selection, mode switch, deletion, import and the vision projector
// download. Every one of them runs its model-changing part under the model-operation lock.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "catalog/active_catalog.h"
#include "catalog/plans.h"

namespace sw {

// Cancels every chat stream and empties the engine (the abort runs on the blocking pool).
Task<void> stop_streams_and_unload(std::shared_ptr<AppState> state);

// Whether another installed entry (its primary file present in `dir`) uses a draft or projector of
// the same file name as the deleted entry's.
bool draft_file_shared(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted,
                       const std::filesystem::path& dir);
bool vision_file_shared(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted,
                        const std::filesystem::path& dir);

Task<Result<Json>> select_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                          std::string model_id);
Task<Result<Json>> switch_model_mode(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, ModelMode mode);
Task<Result<Json>> delete_installed_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                          std::string model_id);

// The import's candidates: every primary, then each projector and draft not listed yet (by id).
std::vector<ModelFileSpec> certified_import_specs(const std::vector<CatalogModelEntry>& entries);
// The matched spec of a picked file, or the refusal sentence (blocking: hashes the file).
Result<ModelFileSpec> verify_import_candidate(const std::filesystem::path& path, std::vector<ModelFileSpec> specs);
// Copies the file into `dir` under its catalog file name through a partial file, checked before renaming.
Status copy_imported_model(const std::filesystem::path& source, const std::filesystem::path& dir, const ModelFileSpec& spec);
bool any_fitting_parent(const std::vector<CatalogModelEntry>& entries, const std::string& id, const HardwareProfile& hw);

inline constexpr const char* kImportDialogTitle = "Import Certified Stillwend Model (.gguf)";

Task<Result<Json>> import_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);
Task<Result<Json>> download_vision_projector(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace sw
