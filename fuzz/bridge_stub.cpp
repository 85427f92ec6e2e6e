// The bridge as the fuzz build sees it: nothing is ever loaded.
#include <cstring>

#include "llama_bridge.h"

namespace {
void put_error(char* err, size_t err_len, const char* text) {
  if (!err || err_len == 0) return;
  std::strncpy(err, text, err_len - 1);
  err[err_len - 1] = '\0';
}
}  // namespace

extern "C" llama_bridge* llama_bridge_load(const llama_bridge_load_params*, char* err, size_t err_len) {
  put_error(err, err_len, "the fuzz build has no inference bridge");
  return nullptr;
}
extern "C" int llama_bridge_generate(llama_bridge*, const llama_bridge_message*, size_t, const llama_bridge_image*, size_t, int,
                                     int, float, llama_bridge_token_cb, void*, const bool*, llama_bridge_gen_stats* stats,
                                     char* err, size_t err_len) {
  if (stats) *stats = {};
  put_error(err, err_len, "the fuzz build has no inference bridge");
  return -1;
}
extern "C" bool llama_bridge_has_vision(const llama_bridge*) { return false; }
extern "C" bool llama_bridge_has_draft(const llama_bridge*) { return false; }
extern "C" void llama_bridge_free(llama_bridge*) {}
extern "C" void llama_bridge_request_abort(void) {}
extern "C" void llama_bridge_reset_abort(void) {}
