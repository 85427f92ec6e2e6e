/*
 * Turns a hardware tier, a model mode and the machine's profile into load numbers, then hands them
 * with the model files to the inference bridge. The first step is pure arithmetic on its
 * arguments; the second copies its result field by field into the bridge's C parameter struct.
 * Path problems and bridge failures both come back as error sentences in the Result, and success
 * yields the raw bridge handle.
 */
#include "engine/load_settings.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "llama_bridge.h"
#include "util/utf8.h"

namespace sw {

EngineSettings engine_settings_for(HardwareTier tier, ModelMode mode, const HardwareProfile& hw) {
  const bool as = hw.is_apple_silicon;
  const bool gpu = hw.has_gpu_acceleration;
  const std::uint64_t ram = hw.total_ram_gb;
  const bool quality = mode == ModelMode::Quality;
  EngineSettings s;
  s.n_gpu_layers = gpu ? -1 : 0;
  // At least one thread even if the profile reports 0 cores, and no wrap when the 64-bit count is
  // narrowed.
  s.n_threads = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(hw.physical_cpu_cores, 1, UINT32_MAX));
  s.flash_attn = 1;
  s.kv_cache_q8 = 1;
  auto set = [&](std::uint32_t ctx, std::uint32_t batch, std::uint32_t ubatch, std::uint32_t margin, std::uint32_t draft) {
    s.n_ctx = ctx;
    s.n_batch = batch;
    s.n_ubatch = ubatch;
    s.fit_margin_mib = margin;
    s.n_draft = draft;
  };
  switch (tier) {
    case HardwareTier::Ultra:
    case HardwareTier::S:
    case HardwareTier::A:
      // Fast mode gives these three tiers the same numbers, without draft tokens. In quality mode
      // tier A splits at 48 GB: with a GPU, 48 GB gets a 32768-token context and 4 draft tokens,
      // while 40 GB gets 16384 and 2.
      if (!quality) set(16384, 2048, as ? 1024 : 512, 2048, 0);
      else if (tier == HardwareTier::Ultra) set(65536, 2048, as ? 2048 : 512, 4096, 4);
      else if (tier == HardwareTier::S) set(49152, 2048, as ? 2048 : 512, 3072, 4);
      else if (ram >= 48) set(32768, 2048, as ? 1024 : 512, 2048, gpu ? 4 : 2);
      else set(16384, as ? 512 : 1024, 256, 3072, 2);
      break;
    case HardwareTier::B:
      if (quality && ram >= 24) set(16384, 512, 256, 3072, 0);
      else set(16384, 1024, as ? 512 : 256, hw.os == "macos" && ram <= 16 ? 3072 : 2048, 0);
      break;
    case HardwareTier::C: set(16384, 1024, 256, 2048, 0); break;
  }
  return s;
}

Result<llama_bridge*> bridge_load_model(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj,
                                        const std::optional<std::filesystem::path>& draft, const EngineSettings& s) {
  // The parameter struct borrows c_str() pointers, so these strings must live until the bridge
  // call returns. An interior NUL is refused because a C string would end there and name a
  // different, shorter path.
  const std::string model_s = decode_utf8_lossy(model.native());
  if (model_s.find('\0') != std::string::npos) return fail("Model path contains interior NUL byte");
  const std::optional<std::string> mmproj_s = mmproj ? std::optional(decode_utf8_lossy(mmproj->native())) : std::nullopt;
  if (mmproj_s && mmproj_s->find('\0') != std::string::npos) return fail("Vision mmproj path contains interior NUL byte");
  const std::optional<std::string> draft_s = draft ? std::optional(decode_utf8_lossy(draft->native())) : std::nullopt;
  if (draft_s && draft_s->find('\0') != std::string::npos) return fail("Draft model path contains interior NUL byte");

  llama_bridge_load_params p{};
  p.model_path = model_s.c_str();
  p.mmproj_path = mmproj_s ? mmproj_s->c_str() : nullptr;
  p.draft_path = draft_s ? draft_s->c_str() : nullptr;
  p.n_ctx = s.n_ctx;
  p.n_batch = s.n_batch;
  p.n_ubatch = s.n_ubatch;
  p.n_gpu_layers = s.n_gpu_layers;
  // Capped before the cast, so a huge unsigned count cannot turn negative in the bridge's signed
  // field.
  p.n_threads = static_cast<std::int32_t>(std::min<std::uint32_t>(s.n_threads, INT32_MAX));
  p.fit_margin_mib = s.fit_margin_mib;
  p.n_draft = static_cast<std::int32_t>(std::min<std::uint32_t>(s.n_draft, INT32_MAX));
  p.flash_attn = s.flash_attn;
  p.kv_cache_q8 = s.kv_cache_q8;
  p.reserved = 0;
  std::array<char, 1024> err{};
  llama_bridge* h = llama_bridge_load(&p, err.data(), err.size());
  if (h) return h;
  // The buffer starts zeroed, so a bridge that writes nothing leaves an empty text and the general
  // sentence is used; strnlen keeps the read inside the buffer even without a terminator.
  const std::string text = decode_utf8_lossy(std::string(err.data(), strnlen(err.data(), err.size())));
  return fail(text.empty() ? "Failed to load GGUF model in-process" : text);
}

}  // namespace sw
