#include "llama_bridge.h"

#include <atomic>

#include "llama.h"

static std::atomic<bool> g_abort{false};

struct llama_bridge {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
};

extern "C" void llama_bridge_free(llama_bridge* b) {
  if (!b) return;
  if (b->ctx) llama_free(b->ctx);
  if (b->model) llama_model_free(b->model);
  delete b;
}

extern "C" void llama_bridge_request_abort(void) { g_abort.store(true); }
extern "C" void llama_bridge_reset_abort(void) { g_abort.store(false); }
