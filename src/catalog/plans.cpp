/*
 * Chooses the model files a machine runs and reports how they stand on disk. current_model_plan
 * tries the selected model, then the one the running engine serves, and last default_model_plan,
 * which starts from plan_for_hardware, itself a refinement of the per-tier table in plan_for_tier.
 * Catalog entries become plans here only after find_fitting has checked them against the hardware.
 * model_readiness and resolve_model_paths then look for a plan's files under the models directory.
 * The two mutexes in the shared state are held one after the other, each just long enough to copy
 * a value.
 */
#include "catalog/plans.h"

#include "catalog/active_catalog.h"
#include "kernel/engine_status.h"

namespace sw {

namespace {
// The ranges assume a GPU; tier_label replaces the Tier A text on machines without one. The
// default branch makes any value outside the four named tiers read as Tier C.
const char* fixed_label(HardwareTier t) {
  switch (t) {
    case HardwareTier::Ultra: return "Tier Ultra (128 GB+ GPU)";
    case HardwareTier::S: return "Tier S (64\u2013127 GB GPU)";
    case HardwareTier::A: return "Tier A (32\u201363 GB GPU)";
    case HardwareTier::B: return "Tier B (16\u201331 GB GPU)";
    default: return "Tier C (Compact / CPU)";
  }
}

constexpr const char* kFastSummary = "4B dense model \u2014 ultra-fast responses (3-5x faster) with tiny memory footprint";
constexpr const char* kCompactSummary = "Lightweight 4B quant tuned for responsive CPU-only generation";

// Takes its arguments by value and moves them on, so callers can pass temporaries without copying
// the specs.
ModelPlan make_plan(HardwareTier tier, ModelMode mode, std::string label, std::string summary, ModelFileSpec primary,
                    std::optional<ModelFileSpec> draft, std::optional<ModelFileSpec> vision) {
  // Filled by position: the order must match the fields of ModelPlan. Label and summary share a
  // type, as do draft and vision, so a swap there would still compile.
  return ModelPlan{tier, mode, std::move(label), std::move(summary), std::move(primary), std::move(draft), std::move(vision)};
}

// Quality plans built here differ only in tier, texts and primary file; the draft and vision files
// stay the same for every quantization of the primary.
ModelPlan inkling_plan(HardwareTier tier, std::string label, std::string summary, ModelFileSpec primary) {
  return make_plan(tier, ModelMode::Quality, std::move(label), std::move(summary), std::move(primary),
                   spec_dspark_inkling_2_mini_q8_0(), spec_inkling_2_mini_mmproj_f16());
}

// Gives nullopt both for an id the active catalog lacks and for an entry this hardware can't run,
// so callers simply fall through to their next choice. The catalog is loaded anew on each call.
std::optional<CatalogModelEntry> find_fitting(const AppHandle& app, const HardwareProfile& hw, std::string_view id) {
  auto cat = load_active_catalog(app);
  for (auto& e : cat.models)
    if (e.id == id) {
      if (incompatibility_reason(e, hw)) return std::nullopt;
      // The catalog is a local value, so its entry can be moved out; returning the reference
      // itself would copy it.
      return std::move(e);
    }
  return std::nullopt;
}
}  // namespace

// The error_code overload turns a missing path or a failed lookup into false instead of an
// exception. A directory of that name doesn't count.
bool is_regular_model_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Only builds the path; the directory may not exist yet, and then the lookups below find no files.
Result<std::filesystem::path> models_dir(const AppHandle& app) {
  auto d = app.app_data_dir();
  if (!d) return fail("Failed to resolve OS app-data directory: " + d.error());
  return *d / "models";
}

// Appends to the whole name, so "m.gguf" becomes "m.gguf.part"; replacing the extension would give
// "m.part".
std::filesystem::path partial_file_name(const std::filesystem::path& path) {
  auto p = path;
  p += ".part";
  return p;
}

// A missing file and an empty one both give 0. The error code has to be tested because file_size
// returns the largest uintmax_t value on failure.
std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Without a GPU, Tier A shows the real size only from 64 GB: 96 gives "Tier A (96 GB CPU)", while
// 48 gives "Tier A (32 GB+ CPU)".
std::string tier_label(const HardwareProfile& hw, HardwareTier tier) {
  if (tier == HardwareTier::A && !hw.has_gpu_acceleration) {
    if (hw.total_ram_gb >= 64) return "Tier A (" + std::to_string(hw.total_ram_gb) + " GB CPU)";
    return "Tier A (32 GB+ CPU)";
  }
  return fixed_label(tier);
}

// The table by tier and mode alone. It knows neither the RAM nor the GPU, so plan_for_hardware
// handles the cases that depend on them before coming here.
ModelPlan plan_for_tier(HardwareTier tier, ModelMode mode) {
  std::string base = fixed_label(tier);
  if (mode == ModelMode::Quality) {
    switch (tier) {
      case HardwareTier::Ultra:
        // Ultra, S and A get the same files in Quality mode; only their texts differ.
        return inkling_plan(tier, base + " \u00b7 Quality",
                            "26.4B MoE default \u2014 open Models Drawer to unlock 31B Q8_0 (64k ctx)",
                            spec_inkling_2_mini_ud_q4_k_xl());
      case HardwareTier::S:
        return inkling_plan(tier, base + " \u00b7 Quality",
                            "26.4B MoE default \u2014 open Models Drawer to unlock 31B Q6 & 26B\u201330B MoE",
                            spec_inkling_2_mini_ud_q4_k_xl());
      case HardwareTier::A:
        return inkling_plan(tier, base + " \u00b7 Quality", "26.4B MoE (5.4B active) \u2014 highest depth and nuanced reasoning",
                            spec_inkling_2_mini_ud_q4_k_xl());
      case HardwareTier::B:
        return make_plan(tier, mode, "Tier B \u00b7 Quality (16 GB GPU)",
                         "5-bit Qwen3.5 9B with Thinking Levels & offline vision \u2014 top quality on 16 GB laptops",
                         spec_qwen3_5_9b_ud_q5_k_xl(), std::nullopt, spec_qwen3_5_9b_mmproj_f16());
      default:
        // Same file and summary as the Fast plan of this tier; only mode and label differ.
        return make_plan(tier, mode, "Tier C \u00b7 Compact CPU-Friendly", kCompactSummary, spec_qwen3_4b_q4_k_m(),
                         std::nullopt, std::nullopt);
    }
  }
  // Every Quality case has returned above. All Fast plans use the same 4B file, with neither draft
  // nor vision.
  switch (tier) {
    case HardwareTier::Ultra:
    case HardwareTier::S:
    case HardwareTier::A:
      return make_plan(tier, mode, base + " \u00b7 Fast", kFastSummary, spec_qwen3_4b_q4_k_m(), std::nullopt, std::nullopt);
    case HardwareTier::B:
      return make_plan(tier, mode, "Tier B \u00b7 Fast (16\u201324 GB GPU)",
                       "Compact 4B model \u2014 rapid responses and low memory pressure", spec_qwen3_4b_q4_k_m(), std::nullopt,
                       std::nullopt);
    default:
      return make_plan(tier, mode, "Tier C \u00b7 Fast (CPU-Friendly)", kCompactSummary, spec_qwen3_4b_q4_k_m(), std::nullopt,
                       std::nullopt);
  }
}

// Settles the cases where RAM or GPU changes the tier's answer: Tier A in both modes, and Tier B
// Quality from 24 GB. A 16 GB Tier B machine falls through to the 9B plan of the table.
ModelPlan plan_for_hardware(const HardwareProfile& hw, HardwareTier tier, ModelMode mode) {
  bool gpu = hw.has_gpu_acceleration;
  if (tier == HardwareTier::A && mode == ModelMode::Quality) {
    // From 48 GB up the Q4_K_XL file is used with or without a GPU, and only the texts change.
    // Below that, 32 GB for example, the UD-IQ4_XS file takes its place.
    if (hw.total_ram_gb >= 48) {
      if (gpu) return plan_for_tier(tier, mode);
      return inkling_plan(tier, tier_label(hw, HardwareTier::A) + " \u00b7 Quality",
                          "26.4B MoE (5.4B active) \u2014 full Inkling 2 Mini on high-RAM CPU laptops",
                          spec_inkling_2_mini_ud_q4_k_xl());
    }
    return inkling_plan(tier, gpu ? "Tier A \u00b7 Quality (32 GB GPU)" : "Tier A \u00b7 Quality (32 GB CPU)",
                        "26.4B MoE (5.4B active, UD-IQ4_XS) \u2014 near-lossless Inkling sized to stay out of swap on 32 GB laptops",
                        spec_inkling_2_mini_ud_iq4_xs());
  }
  if (tier == HardwareTier::A && mode == ModelMode::Fast) {
    // The GPU decides only the label here; file and summary are the same on both paths.
    if (gpu) return plan_for_tier(tier, mode);
    return make_plan(tier, mode, tier_label(hw, HardwareTier::A) + " \u00b7 Fast", kFastSummary, spec_qwen3_4b_q4_k_m(),
                     std::nullopt, std::nullopt);
  }
  if (tier == HardwareTier::B && mode == ModelMode::Quality && hw.total_ram_gb >= 24) {
    // Built with make_plan because this plan carries no draft model, which inkling_plan would add;
    // the vision file is kept.
    return make_plan(tier, mode, "Tier B \u00b7 Quality (24 GB GPU)",
                     "26.4B MoE (5.4B active, UD-Q3_K_XL) \u2014 brings Inkling 2 Mini & offline vision to 24 GB Macs",
                     spec_inkling_2_mini_ud_q3_k_xl(), std::nullopt, spec_inkling_2_mini_mmproj_f16());
  }
  return plan_for_tier(tier, mode);
}

// Doesn't test whether the entry fits, so callers go through find_fitting first.
ModelPlan plan_from_entry(HardwareTier tier, const CatalogModelEntry& e) {
  ModelPlan p;
  p.tier = tier;
  // Only the exact text "fast" gives Fast; any other category, an empty one included, counts as
  // Quality.
  p.mode = e.category == "fast" ? ModelMode::Fast : ModelMode::Quality;
  p.tierLabel = std::string(fixed_label(tier)) + " \u00b7 " + e.displayName;
  p.summary = e.summary;
  p.primary = entry_primary_spec(e);
  p.draft = e.draft;
  p.visionMmproj = e.visionMmproj;
  return p;
}

// No value means the entry fits. The GPU is tested first, so a machine lacking both GPU and RAM
// gets the message that names both. RAM equal to the minimum passes: 24 GB satisfies an entry that
// asks for 24.
std::optional<std::string> incompatibility_reason(const CatalogModelEntry& e, const HardwareProfile& hw) {
  if (e.requiresGpu && !hw.has_gpu_acceleration)
    return "Requires " + std::to_string(e.minRamGb) + " GB+ RAM with GPU acceleration (your device: " +
           std::to_string(hw.total_ram_gb) + " GB \u00b7 " + hw.gpu_summary + ").";
  if (hw.total_ram_gb < e.minRamGb)
    return "Requires " + std::to_string(e.minRamGb) + " GB+ RAM (your device has " + std::to_string(hw.total_ram_gb) +
           " GB RAM).";
  return std::nullopt;
}

// In Quality mode a suitable model already on disk wins over a recommended one that isn't
// installed. Fast plans are returned without looking at the disk.
ModelPlan default_model_plan(AppState& state, const AppHandle& app, ModelMode mode) {
  auto plan = plan_for_hardware(state.hardware, state.hardware_tier, mode);
  if (mode == ModelMode::Fast) return plan;
  auto dir = models_dir(app);
  // No error can be returned from here, so the hardware's plan stands; model_readiness and
  // resolve_model_paths report the same directory failure themselves.
  if (!dir) return plan;
  if (is_regular_model_file(*dir / plan.primary.filename)) return plan;
  const auto& id = plan.primary.id;
  // This plan comes from Tier A below 48 GB. If its file is absent but the tier table's Q4_K_XL
  // file is installed, that one is used; with neither on disk the recommended plan stays.
  if (id == "inkling-2-mini-ud-iq4-xs") {
    auto alt = plan_for_tier(state.hardware_tier, ModelMode::Quality);
    if (is_regular_model_file(*dir / alt.primary.filename)) return alt;
    return plan;
  }
  if (id == "inkling-2-mini-ud-q3-k-xl" || id == "qwen3.5-9b-ud-q5-k-xl") {
    // The file name and the catalog id below must describe the same model, since the returned plan
    // takes its file name from the entry. The disk test comes first and spares a catalog load when
    // the file is absent.
    if (is_regular_model_file(*dir / "gemma-4-E4B-it-Q4_K_M.gguf")) {
      if (auto e = find_fitting(app, state.hardware, "gemma-4-e4b-q4-k-m")) return plan_from_entry(state.hardware_tier, *e);
    }
  }
  return plan;
}

ModelMode current_model_mode(AppState& state) {
  std::lock_guard l(state.model_mode_mu);
  return state.model_mode;
}

// Each step that finds no fitting entry falls through to the next, so a selected model that left
// the catalog or no longer fits is passed over without an error.
ModelPlan current_model_plan(AppState& state, const AppHandle& app) {
  std::optional<std::string> selected;
  {
    // Copied in its own scope so that the lock is gone before find_fitting loads the catalog.
    std::lock_guard l(state.selected_model_mu);
    selected = state.selected_model;
  }
  if (selected) {
    if (auto e = find_fitting(app, state.hardware, *selected)) return plan_from_entry(state.hardware_tier, *e);
  }
  ModelMode mode = current_model_mode(state);
  auto st = engine_status_snapshot(state.engine);
  // An engine still running in the other mode says nothing about the mode now asked for, so its
  // model is ignored.
  if (st.running && st.mode == mode && st.model_id) {
    if (auto e = find_fitting(app, state.hardware, *st.model_id)) {
      // The engine serves this model in the current mode: the plan keeps that mode even when the entry's
      // category says otherwise (the compact quality plan runs the "fast" 4B model).
      auto p = plan_from_entry(state.hardware_tier, *e);
      p.mode = mode;
      return p;
    }
  }
  return default_model_plan(state, app, mode);
}

// Missing files are a normal answer, shown as false and 0 bytes; only an unresolved models
// directory is an error. Partial sizes are read even when the finished file exists.
Result<ModelReadiness> model_readiness(const AppHandle& app, const ModelPlan& plan) {
  auto dir = models_dir(app);
  if (!dir) return fail(dir.error());
  ModelReadiness r;
  r.modelsDir = dir->string();
  auto p = *dir / plan.primary.filename;
  r.primaryReady = is_regular_model_file(p);
  r.primaryPartialBytes = file_size_or_zero(partial_file_name(p));
  if (plan.draft) {
    auto d = *dir / plan.draft->filename;
    r.draftReady = is_regular_model_file(d);
    r.draftPartialBytes = file_size_or_zero(partial_file_name(d));
  }
  if (plan.visionMmproj) {
    auto v = *dir / plan.visionMmproj->filename;
    r.visionSupported = true;
    r.visionReady = is_regular_model_file(v);
    r.visionPartialBytes = file_size_or_zero(partial_file_name(v));
  }
  return r;
}

// Only the primary file is required. A draft or vision file that isn't on disk leaves its path
// empty, so the model can be loaded without it. Presence is all that is tested, not the digest.
Result<ModelPaths> resolve_model_paths(const AppHandle& app, const ModelPlan& plan) {
  auto dir = models_dir(app);
  if (!dir) return fail(dir.error());
  ModelPaths out;
  out.primaryPath = *dir / plan.primary.filename;
  if (!is_regular_model_file(out.primaryPath)) return fail("Primary model " + plan.primary.displayName + " is not installed yet.");
  if (plan.draft && is_regular_model_file(*dir / plan.draft->filename)) out.draftPath = *dir / plan.draft->filename;
  if (plan.visionMmproj && is_regular_model_file(*dir / plan.visionMmproj->filename))
    out.mmprojPath = *dir / plan.visionMmproj->filename;
  return out;
}

Json to_json(const ModelPlan& p) {
  Json j = Json::object();
  j["tier"] = tier_name(p.tier);
  j["mode"] = model_mode_name(p.mode);
  j["tierLabel"] = p.tierLabel;
  j["summary"] = p.summary;
  j["primary"] = serialize_model_file_spec(p.primary);
  // An absent file is written as null rather than left out, so the key is present in every reply.
  j["draft"] = p.draft ? serialize_model_file_spec(*p.draft) : Json(nullptr);
  j["visionMmproj"] = p.visionMmproj ? serialize_model_file_spec(*p.visionMmproj) : Json(nullptr);
  return j;
}

Json to_json(const ModelReadiness& r) {
  Json j = Json::object();
  j["modelsDir"] = r.modelsDir;
  j["primaryReady"] = r.primaryReady;
  j["draftReady"] = r.draftReady;
  j["visionSupported"] = r.visionSupported;
  j["visionReady"] = r.visionReady;
  j["primaryPartialBytes"] = r.primaryPartialBytes;
  j["draftPartialBytes"] = r.draftPartialBytes;
  j["visionPartialBytes"] = r.visionPartialBytes;
  return j;
}

Json serialize_model_paths(const ModelPaths& p) {
  Json j = Json::object();
  j["primaryPath"] = p.primaryPath.string();
  j["draftPath"] = p.draftPath ? Json(p.draftPath->string()) : Json(nullptr);
  j["mmprojPath"] = p.mmprojPath ? Json(p.mmprojPath->string()) : Json(nullptr);
  return j;
}

}  // namespace sw
