// The bridge as the fuzz build sees it: nothing is ever loaded.
#include <cstdio>

#include "llama_bridge.h"

// Implements the bridge's C functions with no model behind them, so code linked against it takes
// its failure paths. Loading gives a null handle and generation an error, each with a message cut
// to the caller's buffer; queries report nothing present.
extern "C" llama_bridge* llama_bridge_load(const llama_bridge_load_params*, char* err, size_t err_len) {
  if (err && err_len) std::snprintf(err, err_len, "%s", "Failed to load GGUF model in-process");
  return nullptr;
}
// Fails without calling the token callback or touching the stats.
extern "C" int llama_bridge_generate(llama_bridge*, const llama_bridge_message*, size_t, const llama_bridge_image*, size_t,
                                     int, int, float, llama_bridge_token_cb, void*, const bool*, llama_bridge_gen_stats*,
                                     char* err, size_t err_len) {
  if (err && err_len) std::snprintf(err, err_len, "%s", "In-process llama.cpp generation failed");
  return -1;
}
extern "C" bool llama_bridge_has_vision(const llama_bridge*) { return false; }
extern "C" bool llama_bridge_has_draft(const llama_bridge*) { return false; }
extern "C" void llama_bridge_free(llama_bridge*) {}
extern "C" void llama_bridge_request_abort(void) {}
extern "C" void llama_bridge_reset_abort(void) {}
// Reports zero devices; both outputs are optional and are still set, so a caller does not read
// stale values.
extern "C" int llama_bridge_gpu_devices(char* name, size_t name_len, uint64_t* memory_bytes) {
  if (name && name_len) name[0] = '\0';
  if (memory_bytes) *memory_bytes = 0;
  return 0;
}
extern "C" bool llama_bridge_offload(const llama_bridge*, int32_t* gpu_layers, uint32_t* n_ctx) {
  if (gpu_layers) *gpu_layers = 0;
  if (n_ctx) *n_ctx = 0;
  return false;
}
