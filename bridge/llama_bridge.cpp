// Loading, capability queries, abort and release of bridge handles.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bridge_internal.h"
#include "answer_emitter.h"
#include "common.h"
#include "fit.h"
#include "cpu_backend.h"
#include "gpu_backend.h"
#include "gguf.h"
#include "log.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "speculative.h"

namespace {

// One flag for the whole process: it stops loads and running evaluations of every handle, and
// stays raised until llama_bridge_reset_abort lowers it.
std::atomic<bool> g_abort{false};
std::once_flag g_backend_once;
// Loads touch process-wide llama.cpp state (loggers, the fit, the projector estimate): one at a time.
std::mutex g_load_mutex;

// The recent error text of llama.cpp and the projector code, shared by all handles. `mu` guards
// `text`, because log callbacks can come from different threads.
struct CapturedLog {
  std::mutex mu;
  std::string text;
};
CapturedLog& captured_log() {
  static CapturedLog log;
  return log;
}

// Keeps error-level messages only; everything else (including text that could quote a prompt) is dropped.
void bridge_log_callback(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  auto& log = captured_log();
  std::lock_guard l(log.mu);
  // Keeps the tail before appending: 2100 characters lose the first 1076, leaving 1024. The newest
  // message is always stored whole.
  if (log.text.size() > 2048) log.text.erase(0, log.text.size() - 1024);
  log.text += text;
}

// Called again after steps that may replace the loggers, otherwise later errors would miss the
// capture.
void install_log_callbacks() {
  llama_log_set(bridge_log_callback, nullptr);
  mtmd_helper_log_set(bridge_log_callback, nullptr);
}

void bridge_backend_init_once() {
  std::call_once(g_backend_once, [] {
    // common's own logger writes to stderr and could carry conversation text: silence it for good.
    common_log_set_verbosity_thold(-1);
    // Installed before any backend is loaded, so errors from that loading are captured too.
    install_log_callbacks();
    // The CPU backend first: in the package build it is loaded from the application folder. Without
    // it llama.cpp is left alone: its own loader would search the current directory for one.
    // The GPU backend beside it, when the machine has a GPU it can use.
    if (stillwend::cpu_backend::device()) {
      // The returned list is not needed here. The call matters for its timing: it registers the
      // GPU backend before llama.cpp initialises and before any model load.
      stillwend::gpu_backend::devices();
      llama_backend_init();
    }
  });
}

// Test builds: the GPU load of the model, the projector or the draft model refused on request (the tests
// name the part in STILLWEND_TEST_GPU_REFUSES), so that the failure and the CPU retries can be reached on
// a device that would take everything. Nothing of it exists in the user's build.
bool gpu_refused_by_test(const char* part) {
#ifdef STILLWEND_TEST_HOOKS
  // A substring match, so one value can name several parts, such as "model,draft".
  const char* parts = std::getenv("STILLWEND_TEST_HOOKS") ? std::getenv("STILLWEND_TEST_GPU_REFUSES") : nullptr;
  return parts && std::strstr(parts, part);
#else
  (void)part;
  return false;
#endif
}

// Returning false makes llama.cpp cancel the load. The main model, the draft model and the
// projector all use this callback.
bool bridge_load_progress(float, void*) { return !g_abort.load(std::memory_order_relaxed); }

// True when the context can drop a range of positions, or snapshot enough recurrent states.
bool bridge_can_trim_memory(llama_context* ctx, int32_t n) {
  // The query may decode into the context to find out, so callers clear its memory before real
  // use.
  const auto t = common_context_can_seq_rm(ctx);
  return t == COMMON_CONTEXT_SEQ_RM_TYPE_PART ||
         (t == COMMON_CONTEXT_SEQ_RM_TYPE_RS && static_cast<int32_t>(llama_n_rs_seq(ctx)) >= n);
}

// Reads the speculative types of a draft file. The gguf fields the reader relies on are checked
// first, because a missing or mistyped block count would abort the process inside llama.cpp.
std::vector<common_speculative_type> read_speculative_types(const char* path) {
  // The first field is no_alloc: the metadata is read without allocating the tensor data.
  gguf_init_params ip{true, nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(path, ip), gguf_free);
  if (!g) return {};
  const int64_t ka = gguf_find_key(g.get(), "general.architecture");
  if (ka < 0 || gguf_get_kv_type(g.get(), ka) != GGUF_TYPE_STRING) return {};
  const std::string arch = gguf_get_val_str(g.get(), ka);
  // A dflash file is let through without the block count check.
  if (arch != "dflash") {
    const int64_t kb = gguf_find_key(g.get(), (arch + ".block_count").c_str());
    if (kb < 0 || gguf_get_kv_type(g.get(), kb) != GGUF_TYPE_UINT32) return {};
  }
  g.reset();
  try {
    return common_speculative_types_from_gguf(path);
  } catch (...) {
    return {};
  }
}

// Draft files of these types count toward the memory margins in load_impl, but setup_draft is not
// called for them.
bool is_head_type(common_speculative_type t) {
  return t == COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 || t == COMMON_SPECULATIVE_TYPE_DRAFT_MTP ||
         t == COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH || t == COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK;
}

// Polled while the main context computes, so it just reads two atomics. `data` is the handle
// itself, which must therefore outlive the context.
bool abort_callback(void* data) {
  auto* b = static_cast<llama_bridge*>(data);
  return g_abort.load(std::memory_order_relaxed) || bridge::cancel_requested(b->cancel.load(std::memory_order_relaxed));
}

// Releases a complete or a partly built handle. Order matters: the speculative state uses both
// contexts, the draft context was created with a reference to the main one, both contexts may be
// attached to the thread pool, and each context needs its model until it is freed.
void bridge_destroy(llama_bridge* b) {
  if (!b) return;
  bridge::wipe_tokens(b->cached_tokens);
  if (b->templates) common_chat_templates_free(b->templates);
  if (b->spec) common_speculative_free(b->spec);
  if (b->draft_ctx) llama_free(b->draft_ctx);
  if (b->draft_model) llama_model_free(b->draft_model);
  if (b->mtmd) mtmd_free(b->mtmd);
  if (b->ctx) llama_free(b->ctx);
  stillwend::cpu_backend::threadpool_free(b->threadpool);
  if (b->model) llama_model_free(b->model);
  delete b;
}

// What load_impl works out for the draft before the main model is loaded. The memory fit receives
// the addresses of `mparams` and `cparams`, so the plan has to stay in place while the fit runs.
struct DraftPlan {
  std::vector<common_speculative_type> types;
  int32_t length = 0;
  llama_model_params mparams{};
  llama_context_params cparams{};
};

// Loads the draft model and its context; false (with nothing kept) on any failure.
bool bridge_load_draft(llama_bridge* b, const char* path, DraftPlan& d) {
  llama_model* m = llama_model_load_from_file(path, d.mparams);
  if (!m) return false;
  if (g_abort.load(std::memory_order_relaxed) || !common_speculative_are_compatible(b->model, m)) {
    llama_model_free(m);
    return false;
  }
  // The sizes come from the handle, not from the plan, because the fit or the creation of the main
  // context may have changed them since.
  llama_context_params cp = d.cparams;
  cp.n_ctx = b->n_ctx;
  cp.n_batch = b->n_batch;
  cp.n_ubatch = b->n_ubatch;
  cp.ctx_other = b->ctx;
  llama_context* c = llama_init_from_model(m, cp);
  if (!c) {
    llama_model_free(m);
    return false;
  }
  // Draft and main context share one pool.
  if (b->threadpool) llama_attach_threadpool(c, b->threadpool, nullptr);
  b->draft_model = m;
  b->draft_ctx = c;
  return true;
}

// Sets the pointers back to null so that bridge_destroy does not free them a second time, and the
// zero length makes llama_bridge_has_draft report false.
void free_draft(llama_bridge* b) {
  if (b->spec) common_speculative_free(b->spec);
  if (b->draft_ctx) llama_free(b->draft_ctx);
  if (b->draft_model) llama_model_free(b->draft_model);
  b->spec = nullptr;
  b->draft_ctx = nullptr;
  b->draft_model = nullptr;
  b->n_draft = 0;
}

// Adds speculative decoding to a loaded handle. It is optional: each failure returns with the
// draft released and the handle usable without it, so nothing is reported to the caller.
void setup_draft(llama_bridge* b, const char* path, DraftPlan& d, int32_t main_gpu_layers) {
  const auto mem = common_context_can_seq_rm(b->ctx);
  const bool rs = mem == COMMON_CONTEXT_SEQ_RM_TYPE_RS;
  // Rejected draft tokens must be removable from the main memory. A recurrent memory qualifies
  // only with at least as many snapshots as the longest draft, for example 8 for a length of 8.
  if (!(mem == COMMON_CONTEXT_SEQ_RM_TYPE_PART || (rs && static_cast<int32_t>(llama_n_rs_seq(b->ctx)) >= d.length))) return;
  // The probe above decoded into the main context; leave it empty for the first generation.
  llama_memory_clear(llama_get_memory(b->ctx), true);
  // When the main model ended up entirely on the CPU, the draft follows it there.
  if (main_gpu_layers == 0) {
    d.mparams.n_gpu_layers = 0;
    d.cparams.op_offload = false;
  }
  const llama_model_params gpu_params = d.mparams;
  if (d.mparams.n_gpu_layers != 0 && gpu_refused_by_test("draft")) {
    // llama.cpp itself refuses the load: a main GPU that does not exist.
    d.mparams.split_mode = LLAMA_SPLIT_MODE_NONE;
    d.mparams.main_gpu = 1 << 20;
  }
  bool ok = bridge_load_draft(b, path, d);
  // Second attempt without the GPU. The saved parameters are restored first, so no change made for
  // the first attempt carries over. An abort is not retried.
  if (!ok && d.mparams.n_gpu_layers != 0 && !g_abort.load(std::memory_order_relaxed)) {
    d.mparams = gpu_params;
    d.mparams.n_gpu_layers = 0;
    d.cparams.op_offload = false;
    ok = bridge_load_draft(b, path, d);
  }
  if (!ok) return;
  // The draft memory is rolled back every round as well, so it has to meet the same condition.
  if (!bridge_can_trim_memory(b->draft_ctx, d.length)) {
    free_draft(b);
    return;
  }
  llama_memory_clear(llama_get_memory(b->draft_ctx), true);
  common_params_speculative sp;
  sp.types = d.types;
  sp.draft.n_max = d.length;
  sp.draft.n_min = 1;
  sp.draft.p_min = 0.0f;
  sp.draft.probabilistic = true;
  sp.draft.ctx_tgt = b->ctx;
  sp.draft.ctx_dft = b->draft_ctx;
  b->spec = common_speculative_init(sp, 1);
  if (!b->spec) {
    free_draft(b);
    return;
  }
  // The pending token shares a micro-batch with the draft, hence n_ubatch - 1. With n_ubatch 512,
  // a planned length of 8 and an implementation maximum of 16 the result is 8; a recurrent main
  // memory can lower it further.
  int32_t len = std::min({std::max<int32_t>(static_cast<int32_t>(b->n_ubatch) - 1, 0), d.length,
                          common_speculative_n_max(b->spec)});
  if (rs) len = std::min(len, static_cast<int32_t>(llama_n_rs_seq(b->ctx)));
  if (len >= 1) b->n_draft = len;
  else free_draft(b);
}

// Loads in a fixed order: memory reserves are summed up, the fit chooses the offload, then come
// the model, its context, the projector and the draft. The first two are required and fail the
// load; projector and draft are dropped if they fail.
llama_bridge* load_impl(const llama_bridge_load_params* p, char* err, size_t err_len) {
  using bridge::set_error;
  using bridge::set_error_log_or;
  if (!p || !p->model_path || !*p->model_path) {
    set_error(err, err_len, "Invalid model path");
    return nullptr;
  }
  // Tested before waiting for the mutex, so an aborted call does not queue behind another load.
  // Later tests sit between the long steps.
  if (g_abort.load(std::memory_order_relaxed)) {
    set_error(err, err_len, "Model load aborted");
    return nullptr;
  }
  std::lock_guard load_lock(g_load_mutex);
  bridge_backend_init_once();
  if (!stillwend::cpu_backend::device()) {
    set_error(err, err_len, "No processor library of this installation could be loaded; reinstall Stillwend.");
    return nullptr;
  }
  // Removes errors left from earlier work, so a failure below reports text from this load.
  bridge::clear_log();

  // Owns the handle until the release at the end; every early return or exception before that
  // frees whatever was built.
  std::unique_ptr<llama_bridge, decltype(&bridge_destroy)> b(new llama_bridge, bridge_destroy);
  b->n_ctx = p->n_ctx ? p->n_ctx : 16384;
  b->n_ubatch = p->n_ubatch ? p->n_ubatch : 512;
  // The batch is never smaller than the micro-batch: with n_batch unset and n_ubatch 4096 it
  // becomes 4096, not 2048.
  b->n_batch = std::max(p->n_batch ? p->n_batch : 2048u, b->n_ubatch);
  const int32_t n_threads = p->n_threads > 0 ? p->n_threads : 4;
  const bool has_mmproj = p->mmproj_path && *p->mmproj_path;
  // A micro-batch of 1 has no space for a drafted token beside the pending one.
  const bool want_draft = p->draft_path && *p->draft_path && p->n_draft >= 1 && b->n_ubatch >= 2;
  // With n_ubatch 512 and a requested length of 32 this gives 16.
  const int32_t draft_len = want_draft ? std::min({static_cast<int32_t>(b->n_ubatch) - 1, p->n_draft, 16}) : 0;
  const auto flash = static_cast<llama_flash_attn_type>(p->flash_attn);
  // A quantized V cache needs flash attention; with it off, V stays F16 so the context can be made.
  const ggml_type type_k = p->kv_cache_q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  const ggml_type type_v = p->kv_cache_q8 && p->flash_attn != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;

  llama_model_params mp = llama_model_default_params();
  mp.progress_callback = bridge_load_progress;
  // A negative count keeps llama.cpp's default here and leaves the choice to the fit further down.
  if (p->n_gpu_layers >= 0) mp.n_gpu_layers = p->n_gpu_layers;

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = b->n_ctx;
  cp.n_batch = b->n_batch;
  cp.n_ubatch = b->n_ubatch;
  cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = n_threads;
  cp.no_perf = true;
  cp.op_offload = p->n_gpu_layers != 0;
  // Keeps the full-size cache for sliding-window models, which lets earlier positions be cut back
  // to and reused.
  cp.swa_full = true;
  cp.kv_unified = true;
  cp.flash_attn_type = flash;
  cp.type_k = type_k;
  cp.type_v = type_v;
  if (want_draft) {
    // One recurrent snapshot for each token that may have to be undone.
    cp.n_rs_seq = static_cast<uint32_t>(draft_len);
    // Verification asks for logits at each batch token, so the context must reserve more outputs
    // than plain decoding, which needs one.
    const auto lim = common_speculative_get_output_limits(static_cast<int32_t>(b->n_batch), 1, draft_len);
    cp.n_outputs_max = static_cast<uint32_t>(std::max(lim.total, 1));
    cp.n_outputs_max_per_seq = static_cast<uint32_t>(std::max(lim.per_seq, 1));
  }

  DraftPlan draft;
  bool head_draft = false;
  std::unique_ptr<common_fit_extra_model> fit_extra;
  if (want_draft) {
    draft.length = draft_len;
    draft.types = read_speculative_types(p->draft_path);
    // A file whose types cannot be read is tried as an ordinary draft model.
    if (draft.types.empty()) draft.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    head_draft = std::any_of(draft.types.begin(), draft.types.end(), is_head_type);
    draft.mparams = llama_model_default_params();
    draft.mparams.progress_callback = bridge_load_progress;
    draft.mparams.n_gpu_layers = p->n_gpu_layers == 0 ? 0 : 999;
    draft.cparams = llama_context_default_params();
    draft.cparams.n_ctx = cp.n_ctx;
    draft.cparams.n_batch = cp.n_batch;
    draft.cparams.n_ubatch = cp.n_ubatch;
    draft.cparams.n_seq_max = 1;
    draft.cparams.n_rs_seq = 0;
    draft.cparams.swa_full = true;
    draft.cparams.kv_unified = true;
    draft.cparams.n_threads = draft.cparams.n_threads_batch = n_threads;
    draft.cparams.op_offload = cp.op_offload;
    draft.cparams.no_perf = true;
    draft.cparams.flash_attn_type = flash;
    draft.cparams.type_k = type_k;
    draft.cparams.type_v = type_v;
    draft.cparams.n_outputs_max = draft.cparams.n_outputs_max_per_seq = static_cast<uint32_t>(draft_len + 1);
    // An ordinary draft is measured by the fit together with the main model. For head types a
    // reserve is added to the margins instead.
    if (!head_draft)
      fit_extra.reset(new common_fit_extra_model{p->draft_path, &draft.mparams, &draft.cparams, false});
  }

  const size_t n_dev = llama_max_devices();
  // MiB to bytes, the same margin for each device; 0 means 1024 MiB, or 1 GiB.
  std::vector<size_t> margins(n_dev, static_cast<size_t>(p->fit_margin_mib ? p->fit_margin_mib : 1024) << 20);
  if (head_draft) {
    struct stat st{};
    // The file size stands in for the memory needed, plus 256 MiB: a 400 MiB file reserves 656
    // MiB. If the size cannot be read, 768 MiB is assumed.
    const size_t extra = ::stat(p->draft_path, &st) == 0 ? static_cast<size_t>(st.st_size) + (256u << 20) : (768u << 20);
    for (auto& m : margins) m += extra;
  }

  mtmd_context_params mtp = mtmd_context_params_default();
  bool have_estimate = false;
  mtmd_memory_usage estimate{{}, -1, false};
  if (has_mmproj) {
    mtp.use_gpu = p->n_gpu_layers != 0;
    mtp.print_timings = false;
    mtp.n_threads = n_threads;
    mtp.flash_attn_type = flash;
    mtp.warmup = false;
    mtp.progress_callback = bridge_load_progress;
    // The estimate is a help, not a condition: when it throws or comes back empty, the load goes
    // on without a projector reserve.
    try {
      estimate = mtmd_get_memory_usage(p->mmproj_path, mtp);
      have_estimate = !estimate.backend_mem_usage.empty();
    } catch (...) {
      have_estimate = false;
    }
    if (have_estimate) {
      size_t largest = 0;
      // The largest figure of any one device is added to every margin, so the reserve holds
      // whichever device the projector lands on.
      for (const auto& [dev, bytes] : estimate.backend_mem_usage) largest = std::max(largest, bytes);
      for (auto& m : margins) m += largest;
    }
    install_log_callbacks();  // the estimate swaps the projector logger for a while
  }

  if (p->n_gpu_layers < 0) {
    // Both arrays belong to the handle because the fit can leave `mp` pointing into them, and the
    // model load below still reads them. The override list is filled with null entries, which also
    // serve as its terminator.
    b->tensor_split.assign(n_dev, 0.0f);
    b->buft_overrides.assign(llama_max_tensor_buft_overrides(), llama_model_tensor_buft_override{nullptr, nullptr});
    common_fit_params(p->model_path, &mp, &cp, b->tensor_split.data(), b->buft_overrides.data(), margins.data(), 4096,
                      fit_extra.get(), GGML_LOG_LEVEL_ERROR);
    install_log_callbacks();
    // Read back because the fit receives `cp` by pointer and may change it.
    b->n_ctx = cp.n_ctx;
    // The fit's trial loads may log errors of their own; only the real load's errors count.
    bridge::clear_log();
  }

  if (g_abort.load(std::memory_order_relaxed)) {
    set_error(err, err_len, "Model load aborted");
    return nullptr;
  }
  if (mp.n_gpu_layers != 0 && gpu_refused_by_test("model")) {
    mp.split_mode = LLAMA_SPLIT_MODE_NONE;
    mp.main_gpu = 1 << 20;
  }
  b->model = llama_model_load_from_file(p->model_path, mp);
  if (!b->model) {
    set_error_log_or(err, err_len, "Failed to load GGUF model in-process");
    return nullptr;
  }
  b->n_gpu_layers = mp.n_gpu_layers;
  // Layers may have been requested on a machine without a usable GPU; this is true only when a
  // device exists too.
  b->on_gpu = mp.n_gpu_layers != 0 && !stillwend::gpu_backend::devices().empty();
  if (g_abort.load(std::memory_order_relaxed)) {
    set_error(err, err_len, "Model load aborted");
    return nullptr;
  }
  // Set after the fit, so its trial contexts do not call back into a half-built handle.
  cp.abort_callback = abort_callback;
  cp.abort_callback_data = b.get();
  b->ctx = llama_init_from_model(b->model, cp);
  if (!b->ctx) {
    set_error_log_or(err, err_len, "Failed to create llama inference context");
    return nullptr;
  }
  ggml_threadpool_params tpp = ggml_threadpool_params_default(n_threads);
  b->threadpool = stillwend::cpu_backend::threadpool_new(tpp);
  // Without a pool the context is simply left with none attached.
  if (b->threadpool) llama_attach_threadpool(b->ctx, b->threadpool, nullptr);
  // llama.cpp may adjust the requested sizes, so the real ones replace them before the projector
  // and draft setup use them.
  b->n_ctx = llama_n_ctx(b->ctx);
  b->n_batch = llama_n_batch(b->ctx);
  b->n_ubatch = llama_n_ubatch(b->ctx);
  b->vocab = llama_model_get_vocab(b->model);
  // Ownership passes to the handle as a raw pointer, which bridge_destroy frees.
  b->templates = common_chat_templates_init(b->model, "", "", "").release();

  if (has_mmproj) {
    if (g_abort.load(std::memory_order_relaxed)) {
      set_error(err, err_len, "Model load aborted");
      return nullptr;
    }
    // Non-causal image tokens have to be evaluated together in one micro-batch, so an image may
    // not exceed it. With n_ubatch 512 the range becomes 256 to 512; with 128 both ends are 128. A
    // maximum below 1 means the estimate gave none.
    if (have_estimate && estimate.use_non_causal &&
        (estimate.image_max_tokens < 1 || estimate.image_max_tokens > static_cast<int>(b->n_ubatch))) {
      mtp.image_min_tokens = static_cast<int>(std::min<uint32_t>(b->n_ubatch, 256));
      mtp.image_max_tokens = static_cast<int>(b->n_ubatch);
    }
    b->mtmd = mtp.use_gpu && gpu_refused_by_test("projector") ? nullptr : mtmd_init_from_file(p->mmproj_path, b->model, mtp);
    // Falls back to the CPU. If that fails as well, `mtmd` stays null and the model loads without
    // vision.
    if (!b->mtmd && mtp.use_gpu && !g_abort.load(std::memory_order_relaxed)) {
      mtp.use_gpu = false;
      b->mtmd = mtmd_init_from_file(p->mmproj_path, b->model, mtp);
    }
    // A projector that cannot handle images is released, since images are its one use here.
    if (b->mtmd && !mtmd_support_vision(b->mtmd)) {
      mtmd_free(b->mtmd);
      b->mtmd = nullptr;
    }
  }

  // Head-type drafts need contexts built the way their implementation expects (and some of them
  // assert on mismatched shapes), so only plain drafts are taken up.
  if (want_draft && !head_draft && !g_abort.load(std::memory_order_relaxed)) {
    // An exception costs the draft alone, not the model that has already been loaded.
    try {
      setup_draft(b.get(), p->draft_path, draft, mp.n_gpu_layers);
    } catch (...) {
      free_draft(b.get());
    }
  }
  // Errors from an optional part that was dropped must not show up in the message of a later call.
  bridge::clear_log();
  return b.release();
}

}  // namespace

namespace bridge {

bool abort_requested() { return g_abort.load(std::memory_order_relaxed); }

// The flag is a plain bool that another thread may set during the call, hence the atomic read.
// Null means the call has no flag of its own.
bool cancel_requested(const bool* cancel) { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED); }

void clear_log() {
  auto& log = captured_log();
  std::lock_guard l(log.mu);
  log.text.clear();
}

// Takes the text and empties the store under one lock, so a message is not handed out twice.
std::string take_log() {
  auto& log = captured_log();
  std::lock_guard l(log.mu);
  return std::exchange(log.text, std::string());
}

// Cuts the message to the buffer and always terminates it: with err_len 8, a 20-byte message keeps
// 7 bytes. A null or zero-length buffer is left alone.
void set_error(char* err, size_t err_len, const std::string& msg) {
  if (!err || err_len == 0) return;
  const size_t n = std::min(msg.size(), err_len - 1);
  std::memcpy(err, msg.data(), n);
  err[n] = '\0';
}

// Prefers the captured log and consumes it even when there is no buffer to write to.
void set_error_log_or(char* err, size_t err_len, const char* fallback) {
  std::string log = take_log();
  set_error(err, err_len, log.empty() ? std::string(fallback) : log);
}

}  // namespace bridge

// Keeps C++ exceptions from crossing the C interface. By the time a handler runs, unwinding has
// freed the partial handle and released the load mutex.
extern "C" llama_bridge* llama_bridge_load(const llama_bridge_load_params* p, char* err, size_t err_len) {
  try {
    return load_impl(p, err, err_len);
  } catch (const std::exception& e) {
    bridge::set_error(err, err_len, std::string("Model load exception: ") + e.what());
  } catch (...) {
    bridge::set_error(err, err_len, "Unknown C++ exception during model load");
  }
  return nullptr;
}

extern "C" bool llama_bridge_has_vision(const llama_bridge* b) { return b && b->mtmd && mtmd_support_vision(b->mtmd); }

extern "C" bool llama_bridge_has_draft(const llama_bridge* b) { return b && b->spec && b->draft_ctx && b->n_draft > 0; }

extern "C" void llama_bridge_free(llama_bridge* b) { bridge_destroy(b); }

// Takes no lock, so it gets through while another thread is holding the load mutex.
extern "C" void llama_bridge_request_abort(void) { g_abort.store(true, std::memory_order_relaxed); }

// Until this is called after an abort, further loads are refused at once.
extern "C" void llama_bridge_reset_abort(void) { g_abort.store(false, std::memory_order_relaxed); }

// Both outputs are optional. The layer count reads 0 whenever no GPU is in use, whatever was
// requested, and the context size is the one actually created.
extern "C" bool llama_bridge_offload(const llama_bridge* b, int32_t* gpu_layers, uint32_t* n_ctx) {
  if (gpu_layers) *gpu_layers = b && b->on_gpu ? b->n_gpu_layers : 0;
  if (n_ctx) *n_ctx = b ? b->n_ctx : 0;
  return b && b->on_gpu;
}

extern "C" int32_t llama_bridge_layer_count(const llama_bridge* b) {
  // The extra one is the output layer, which llama.cpp counts as offloadable: a model of 32 blocks
  // gives 33.
  return b && b->model ? llama_model_n_layer(b->model) + 1 : 0;
}

// Returns the number of devices but describes just the first. The first call in the process may
// load the Vulkan library.
extern "C" int llama_bridge_gpu_devices(char* name, size_t name_len, uint64_t* memory_bytes) {
  try {
    const auto& devices = stillwend::gpu_backend::devices();
    if (memory_bytes) *memory_bytes = devices.empty() ? 0 : devices.front().memory_bytes;
    // set_error serves here as a bounded, terminated copy into the name buffer.
    bridge::set_error(name, name_len, devices.empty() ? std::string() : devices.front().name);
    return static_cast<int>(devices.size());
  } catch (...) {
    bridge::set_error(name, name_len, std::string());
    if (memory_bytes) *memory_bytes = 0;
    return 0;
  }
}
