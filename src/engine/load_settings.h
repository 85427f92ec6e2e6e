// Numeric load settings chosen from the hardware tier, the model mode and the hardware profile,
// and the call that loads a plan's files through the inference bridge with them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/hardware.h"
#include "kernel/engine_handle.h"
#include "util/result.h"

struct llama_bridge;

namespace sw {

struct EngineSettings {
  std::uint32_t n_ctx = 16384;
  std::uint32_t n_batch = 1024;
  std::uint32_t n_ubatch = 256;
  std::int32_t n_gpu_layers = 0;  // -1 (automatic fit) with GPU acceleration, else 0
  std::uint32_t n_threads = 1;
  std::uint32_t fit_margin_mib = 2048;
  std::uint32_t n_draft = 0;
  std::uint8_t flash_attn = 1;
  std::uint8_t kv_cache_q8 = 1;
  bool operator==(const EngineSettings&) const = default;
};

EngineSettings engine_settings_for(HardwareTier tier, ModelMode mode, const HardwareProfile& hw);

// Loads the files with the settings; the bridge's own error sentence on failure.
Result<llama_bridge*> bridge_load_model(const std::filesystem::path& model,
                                        const std::optional<std::filesystem::path>& mmproj,
                                        const std::optional<std::filesystem::path>& draft, const EngineSettings& s);

}  // namespace sw
