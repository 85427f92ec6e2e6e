// Chat export to a Markdown file the user chooses, and showing such a file in the file manager.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace sw {

inline constexpr std::size_t kExportMaxBytes = 52'428'800;
inline constexpr std::size_t kExportMaxStem = 80;
inline constexpr std::size_t kExportedFilesMax = 32;

// The save dialog's suggested file name derived from the page's suggestion (pure ASCII, ends in ".md").
std::string default_export_file_name(std::string_view suggested);

// True when `path` equals one of `recorded`, byte for byte or component by component.
bool is_exported_path(const std::filesystem::path& path, const std::vector<std::filesystem::path>& recorded);

// The command bodies: the written path (a string), null when the user cancelled, or an error sentence.
Task<Result<Json>> run_export_chat_file(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::string suggested, std::string content);
Result<Json> run_reveal_exported_file(AppHandle& app, AppState& state, const std::string& file_path);

}  // namespace sw
