// The real load steps: the models subsystem's integrity check and the bridge's loader with the load
// settings of the machine.
#include <cstdio>
#include <string>

#include "catalog/integrity.h"
#include "engine/engine_load.h"
#include "engine/load_settings.h"
#include "llama_bridge.h"

namespace sw {

ModelPlacement bridge_placement(const llama_bridge* h) {
  ModelPlacement p;
  int32_t layers = 0;
  const bool on_gpu = llama_bridge_offload(h, &layers, &p.context_tokens);
  p.total_layers = llama_bridge_layer_count(h);
  // The bridge says -1 (llama.cpp's "all") or a count that may exceed the model's layers.
  p.gpu_layers = !on_gpu ? 0 : layers < 0 || layers > p.total_layers ? p.total_layers : layers;
  return p;
}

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
      // Where the model went on a machine with a GPU (the automatic fit's choice), for the log; the
      // status carries it too.
      if (handle && hw.has_gpu_acceleration) {
        const ModelPlacement p = bridge_placement(*handle);
        std::fprintf(stderr, "[engine] GPU offload: %d of %d layers, context %u tokens\n", p.gpu_layers, p.total_layers,
                     p.context_tokens);
      }
      return handle;
    };
    o->has_vision = [](const llama_bridge* h) { return llama_bridge_has_vision(h); };
    o->has_draft = [](const llama_bridge* h) { return llama_bridge_has_draft(h); };
    o->placement = [](const llama_bridge* h) { return bridge_placement(h); };
    return o;
  }();
  return ops;
}

}  // namespace sw
