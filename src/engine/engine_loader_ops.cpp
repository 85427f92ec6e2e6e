// The real load steps: the models subsystem's integrity check and the bridge's loader with the load
// settings of the machine.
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
                 const HardwareProfile& hw) { return bridge_load_model(primary, mmproj, draft, engine_settings_for(tier, mode, hw)); };
    o->has_vision = [](const llama_bridge* h) { return llama_bridge_has_vision(h); };
    o->has_draft = [](const llama_bridge* h) { return llama_bridge_has_draft(h); };
    return o;
  }();
  return ops;
}

}  // namespace sw
