// The real load steps: the models subsystem's integrity check and the bridge's loader with the load
// settings of the machine.
#include <cstdio>
#include <string>

#include "catalog/integrity.h"
#include "engine/engine_load.h"
#include "engine/load_settings.h"
#include "llama_bridge.h"

namespace sw {

std::shared_ptr<const ModelLoaderOps> default_loader_ops() {
  static const auto ops = [] {
    auto o = std::make_shared<ModelLoaderOps>();
    o->verify = [](const std::filesystem::path& p, const std::string& expected, std::shared_ptr<std::atomic<bool>> cancel) {
      return verify_model_file_sha256(p, expected, cancel.get());
    };
    o->load = [](const std::filesystem::path& primary, const std::optional<std::filesystem::path>& mmproj,
                 const std::optional<std::filesystem::path>& draft, HardwareTier tier, ModelMode mode,
                 const HardwareProfile& hw) {
      auto handle = bridge_load_model(primary, mmproj, draft, engine_settings_for(tier, mode, hw));
      // Where the model went: the automatic fit's choice is the one thing of a load only the log tells.
      int32_t layers = 0;
      uint32_t n_ctx = 0;
      if (handle && llama_bridge_offload(*handle, &layers, &n_ctx)) {
        const std::string offloaded = layers < 0 ? std::string("every layer") : std::to_string(layers) + " layers";
        std::fprintf(stderr, "[engine] GPU offload: %s, context %u tokens\n", offloaded.c_str(), n_ctx);
      } else if (handle && hw.has_gpu_acceleration) {
        std::fprintf(stderr, "[engine] GPU offload: none, context %u tokens\n", n_ctx);
      }
      return handle;
    };
    o->has_vision = [](const llama_bridge* h) { return llama_bridge_has_vision(h); };
    o->has_draft = [](const llama_bridge* h) { return llama_bridge_has_draft(h); };
    return o;
  }();
  return ops;
}

}  // namespace sw
