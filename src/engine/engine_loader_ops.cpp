// The real load steps: the models subsystem's integrity check and the bridge's loader.
#include "engine/engine_load.h"

namespace sw {

std::shared_ptr<const ModelLoaderOps> default_loader_ops() {
  static const auto ops = [] {
    auto o = std::make_shared<ModelLoaderOps>();
    // Wired to the integrity check and the bridge loader when those land.
    o->verify = [](const std::filesystem::path&, const std::string&, std::shared_ptr<std::atomic<bool>>) -> Result<std::string> {
      return fail("Failed to load GGUF model in-process");
    };
    o->load = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&,
                 const std::optional<std::filesystem::path>&, HardwareTier, ModelMode,
                 const HardwareProfile&) -> Result<llama_bridge*> { return fail("Failed to load GGUF model in-process"); };
    o->has_vision = [](const llama_bridge*) { return false; };
    o->has_draft = [](const llama_bridge*) { return false; };
    return o;
  }();
  return ops;
}

}  // namespace sw
